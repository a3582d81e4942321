#!/usr/bin/env python3
"""Runs the shell blocks of a documentation page that are marked runnable.

The blocks opened with ```sh runnable are run in order by one bash (errexit,
pipefail), as a reader would paste them into one terminal, in a fresh
temporary folder, with the folder of the tallyra program first on PATH, so
the commands a page shows are the commands that work. Background jobs a page
starts are ended when it is done. The port 5150 of the examples is replaced by
a free loopback port, so pages run beside each other. The page fails on the
first command that exits non-zero, naming its block and printing the output.

usage: doc-commands.py --tallyra PATH [--timeout SEC] PAGE.md
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```sh runnable\s*$")


def blocks(text):
    out, cur, line_no = [], None, 0
    for n, line in enumerate(text.splitlines(), 1):
        if cur is None:
            if FENCE.match(line):
                cur, line_no = [], n
        elif line.startswith("```"):
            out.append((line_no, "\n".join(cur) + "\n"))
            cur = None
        else:
            cur.append(line)
    if cur is not None:
        sys.exit("unclosed runnable block at line %d" % line_no)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tallyra", required=True)
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("page")
    a = ap.parse_args()
    with open(a.page, encoding="utf-8") as f:
        found = blocks(f.read())
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(os.path.abspath(a.tallyra)) + os.pathsep + env.get("PATH", "")
    env.pop("TLX_LOG", None)
    if not found:
        print("%s: no runnable blocks" % a.page)
        return 0
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = str(s.getsockname()[1])
    script = "trap 'kill $(jobs -p) 2> /dev/null || true' EXIT\n"
    for line_no, block in found:
        script += "echo '@@ block %d' >&2\n" % line_no + block.replace("5150", port)
    with tempfile.TemporaryDirectory(prefix="tlx-doc-") as work:
        p = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", script], cwd=work, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        try:
            out, err = p.communicate(timeout=a.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, err = p.communicate()
            print("%s: did not finish in %d s\n--- stdout\n%s--- stderr\n%s" %
                  (a.page, a.timeout, out, err))
            return 1
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if p.returncode != 0:
            marks = re.findall(r"^@@ block (\d+)$", err, re.M)
            print("%s:%s: a command of the block at this line exited with %d\n--- stdout\n%s"
                  "--- stderr\n%s" % (a.page, marks[-1] if marks else "?", p.returncode, out, err))
            return 1
    print("%s: %d runnable blocks ran" % (a.page, len(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
