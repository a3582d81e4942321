#!/usr/bin/env python3
"""A store's hour through the Python binding, then the host program's JSON
report of it.

    store_report.py APP_DIR [TALLYRA_PROGRAM]

Creates APP_DIR with a minimal retail.ini, names it as the application
directory, sends the engine's warnings and errors to Python's logging,
records a few visits with the Place and Gender enums, and leaves the Engine
block (which waits until every record is stored). Then it runs `tallyra report --json` and
`tallyra query stay-list --json` on the same directory and checks their
figures against what it recorded. Exits 0 when they agree, 1 otherwise.
"""
import datetime
import json
import logging
import os
import subprocess
import sys

import tallyra

DEVICE = "7a11a000-0000-4000-8000-0000000000d1"


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    app = os.path.abspath(argv[1])
    program = argv[2] if len(argv) == 3 else "tallyra"
    os.makedirs(os.path.join(app, "DB"), exist_ok=True)
    with open(os.path.join(app, "retail.ini"), "w") as f:
        f.write("[GENERAL]\ndevice_id=%s\ndevice_name=Python report\nkeep_day=30\ncam_count=2\n"
                % DEVICE)

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s")
    problems = []
    handler = logging.Handler()
    handler.emit = lambda record: problems.append(record.getMessage()) \
        if record.levelno >= logging.WARNING else None
    logging.getLogger("tallyra").addHandler(handler)

    tallyra.set_app_dir(app)  # before the first open
    tallyra.log_to_logging(level=tallyra.LogLevel.WARNING)

    # Visits of the last 35 minutes: the stay list counts today's visits up to now.
    now = datetime.datetime.now().replace(microsecond=0)
    start = now - datetime.timedelta(minutes=35)
    visits = [("3f0c2a10-1111-4222-8333-4444555566%02d" % i, tallyra.Gender(1 + i % 2))
              for i in range(5)]
    with tallyra.Engine(os.path.join(app, "DB", "retail.db")) as engine:
        for i, (uuid, gender) in enumerate(visits):
            engine.face(DEVICE, uuid, start + datetime.timedelta(minutes=i),
                        place=tallyra.Place.IN, cam=0, face_id=100 + i, group=3, gender=gender,
                        age=30)
        # Two of them leave; three are still in the store.
        for i, (uuid, gender) in enumerate(visits[:2]):
            engine.face(DEVICE, uuid, start + datetime.timedelta(minutes=30 + i),
                        place=tallyra.Place.OUT, cam=1, face_id=100 + i, group=3, gender=gender,
                        age=30)
    if problems:
        print("store_report: the engine logged warnings: %s" % problems, file=sys.stderr)
        return 1

    def tallyra_json(*args):
        out = subprocess.run([program, *args, "--app-dir", app, "--json"], check=True,
                             capture_output=True, text=True).stdout
        doc = json.loads(out)
        if doc.get("schema") != 1:
            raise SystemExit("store_report: unexpected JSON schema %r" % doc.get("schema"))
        return doc

    report = tallyra_json("report")
    day = next(d for d in report["days"] if d["date"] == start.strftime("%Y-%m-%d"))
    stay = tallyra_json("query", "stay-list")
    print("visitors %d, completed visits %d, in the store now %d"
          % (day["visitors"], day["completed_visits"], stay["count"]))
    ok = day["visitors"] == 5 and day["completed_visits"] == 2
    # Just after midnight the visits began yesterday: not today's stay list.
    if start.date() == now.date():
        ok = ok and stay["count"] == 3
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
