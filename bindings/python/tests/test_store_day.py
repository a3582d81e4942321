"""A store day driven through the Python binding: every record kind, the wait
for them to be stored, the queries, enrolment, the event list, rules set-up
where the library has it, and the layout check against the library."""
import ctypes
import datetime
import os
import sqlite3
import sys
import tempfile
import time
import unittest

# Run from an installed package (TALLYRA_TEST_INSTALLED set), the test must
# not pick up the source folder.
if not os.environ.get("TALLYRA_TEST_INSTALLED"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
APP = tempfile.mkdtemp(prefix="tallyra-py-")
os.makedirs(os.path.join(APP, "DB"))
os.environ.setdefault("TLX_LOG", "none")
DEVICE = "7a11a000-0000-4000-8000-00000000b001"
with open(os.path.join(APP, "retail.ini"), "w") as f:
    f.write("[GENERAL]\ndevice_id=%s\ndevice_name=Python store\nkeep_day=90\ncam_count=4\n" % DEVICE)

import tallyra  # noqa: E402

# The engine fixes its application directory at first use: set it first.
tallyra.set_app_dir(APP)
LOG_LINES = []
tallyra.set_log_callback(lambda level, line: LOG_LINES.append((level, line)))

DB = os.path.join(APP, "DB", "retail.db")
UUID = "3f0c2a10-1111-4222-8333-4444555566aa"


def one(sql):
    con = sqlite3.connect(DB)
    try:
        return con.execute(sql).fetchone()[0]
    finally:
        con.close()


def every_record_call(e, now):
    """One call of each record kind, by name."""
    return {
        "face": lambda: e.face(DEVICE, UUID, now, place=tallyra.Place.IN),
        "sale": lambda: e.sale(DEVICE, now, [("Bread", 1, 250)], 250),
        "people_count": lambda: e.people_count(DEVICE, "pc-1", now, 1, 0),
        "heatmap": lambda: e.heatmap(DEVICE, 0, 0, now, stops=1),
        "human_count": lambda: e.human_count(DEVICE, 0, 0, now, 1, 0),
        "oos": lambda: e.oos(DEVICE, 0, 0, now, begin=True),
        "queue_stat": lambda: e.queue_stat(DEVICE, 0, 0, now, 1, 5, 180),
        "suspect": lambda: e.suspect(DEVICE, 0, 1, now),
        "sys_log": lambda: e.sys_log(DEVICE, now, 500, 1, text1="a", text2="b"),
    }


class ClosedEngine(unittest.TestCase):
    # Runs before the store day opens the engine (classes run by name).
    def test_every_record_call_raises_the_same_way(self):
        e = tallyra.Engine()
        now = datetime.datetime.now()
        for name, call in every_record_call(e, now).items():
            with self.assertRaises(tallyra.TallyraError, msg=name) as err:
                call()
            self.assertEqual(err.exception.status, 7, name)
            self.assertEqual(err.exception.text, "engine not open", name)
        self.assertEqual(e.counters()["queued"], 0)
        self.assertIn((tallyra.LogLevel.WARNING, "tlx_heatmap_record_updateA: db not open"),
                      LOG_LINES)


class ContextManager(unittest.TestCase):
    def test_leaving_the_block_waits_for_the_records_then_closes(self):
        now = datetime.datetime.now().replace(microsecond=0)
        with tallyra.Engine(DB) as e:
            before = e.counters()["stored"]
            for i in range(200):
                e.heatmap(DEVICE, 1, 9, now, stops=1)
        c = e.counters()
        self.assertEqual(c["discarded"], 0)
        self.assertEqual(c["stored"] - before, 200)
        self.assertEqual(one("select sum(sum_stops) from summary_heatmap_day where region_idx = 9"),
                         200)
        with self.assertRaises(tallyra.TallyraError) as err:
            e.heatmap(DEVICE, 1, 9, now, stops=1)
        self.assertEqual(err.exception.status, 7)
        self.assertTrue(any(line == "tlx_close_db: Start..." and level == tallyra.LogLevel.INFO
                            for level, line in LOG_LINES))


class StoreDay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = tallyra.Engine()
        cls.engine.open(DB)

    @classmethod
    def tearDownClass(cls):
        cls.engine.close()

    def test_every_record_kind_is_stored_and_queried(self):
        e = self.engine
        now = datetime.datetime.now().replace(microsecond=0)
        e.device_info(DEVICE, "Python store", "through ctypes")
        e.face(DEVICE, UUID, now, place="IN", cam=0, face_id=77, group=3, age=33, gender=1)
        e.sale(DEVICE, now, [("Bread", 2, 250), ("Milk", 1, 120)], 620, cam=2, face_id=77,
               uuid=UUID)
        e.people_count(DEVICE, "pc-entrance", now, 5, 3, counter_name="Entrance", hid=101)
        e.heatmap(DEVICE, 3, 1, now, stops=7, stay_sec=70)
        e.human_count(DEVICE, 0, 0, now, 4, 2)
        e.oos(DEVICE, 3, 2, now, begin=True)
        e.queue_stat(DEVICE, 2, 0, now, length=6, max_length=5, max_checkout_sec=180)
        e.suspect(DEVICE, 3, 1, now)
        e.sys_log(DEVICE, now, 200, 201, idx=0, ip="192.0.2.10")
        e.sys_log(DEVICE, now, 400, 1, login_from=1, ip="192.0.2.20", username="manager")
        e.wait_stored(30000)
        c = e.counters()
        self.assertEqual(c["refused"], 0)
        self.assertEqual(c["discarded"], 0)
        self.assertEqual(c["queued"], c["stored"])
        self.assertGreaterEqual(c["stored"], 10)

        # Readable at once: no polling after the wait.
        self.assertEqual(one("select sum(sum_stops) from summary_heatmap_day where region_idx = 1"), 7)
        self.assertEqual(one("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID = '%s'"
                             % UUID), 2)  # the entry and the sale
        visit = e.last_visit(DEVICE, UUID)
        self.assertIsNotNone(visit)
        self.assertEqual(visit["face_id"], 77)
        self.assertEqual(visit["amount"], 620)
        self.assertEqual(visit["in_time"], now)
        self.assertIsNone(visit["out_time"])
        self.assertGreaterEqual(e.stay_list(), 1)
        self.assertIsNone(e.last_visit(DEVICE, "00000000-0000-4000-8000-000000000000"))

    def test_enrolment_and_event_list(self):
        e = self.engine
        uuid = "5a5a5a5a-1111-4222-8333-0000000000bb"
        with tallyra.Registry(DB, e.lib) as reg:
            reg.enroll(uuid, face_id=42, name="Ada Example", id="M-42", group=3, age=35, gender=2)
            total, faces = reg.faces(keyword="Ada")
            self.assertEqual(total, 1)
            self.assertEqual(faces[0]["face_uuid"], uuid)
            self.assertEqual(faces[0]["name"], "Ada Example")
            reg.set_extra_data(uuid, name="Ada Example", id="M-42", card_no="1234")
            self.assertEqual(reg.extra_data(uuid)["id"], "M-42")
            reg.add_picture(uuid, b"\xff\xd8\xff\xe0 not quite a jpeg", b"\x00\x00\x80\x3f")
            pics = reg.pictures(uuid)
            self.assertEqual(len(pics), 1)
            self.assertEqual(pics[0]["content"], b"\xff\xd8\xff\xe0 not quite a jpeg")
            self.assertEqual(len(pics[0]["md5"]), 32)
            reg.set_group(20, "regulars", "Regulars", "#336699")
            self.assertIn(20, [g["group_id"] for g in reg.groups()])
            reg.delete_group(20)
            self.assertNotIn(20, [g["group_id"] for g in reg.groups()])
            with self.assertRaises(tallyra.TallyraError) as err:
                reg.delete_group(1)  # reserved
            self.assertEqual(err.exception.status, 2)
            self.assertEqual(err.exception.text, "invalid argument")

        # The enrolled face's sighting shows in the event list with its name.
        now = datetime.datetime.now().replace(microsecond=0)
        e.face(DEVICE, uuid, now, place=tallyra.Place.IN, cam=2, face_id=42, group=3, age=35,
               gender=tallyra.Gender.FEMALE)
        e.wait_stored()
        with tallyra.Registry(DB, e.lib) as reg:
            total, events = reg.events(int(time.time()) - 3600, int(time.time()) + 3600,
                                       name="Ada")
            self.assertEqual(total, 1)
            self.assertEqual(events[0]["face_uuid"], uuid)
            self.assertEqual(events[0]["name"], "Ada Example")
            self.assertEqual(events[0]["place"], tallyra.Place.IN)
            self.assertEqual(events[0]["cam"], 2)
            self.assertEqual(events[0]["gender"], tallyra.Gender.FEMALE)
            reg.delete(uuid)
            self.assertEqual(reg.faces(keyword="Ada")[0], 0)

    def test_identity_of_an_enrolled_face(self):
        uuid = "5a5a5a5a-1111-4222-8333-0000000000cc"
        with tallyra.Registry(DB, self.engine.lib) as reg:
            reg.enroll(uuid, face_id=43, name="Grace Example", group=3)
        self.engine.refresh_face_cache(uuid)
        ident = self.engine.identity(uuid)
        self.assertEqual(ident["name"], "Grace Example")
        self.assertEqual(ident["group_id"], 3)

    def test_rules_set_up(self):
        if not self.engine.has_rules:
            self.skipTest("this library has no rules yet")
        path = os.path.join(APP, "rules.ini")
        with open(path, "w") as f:
            f.write("[TRIGGER]\ncount=0\n[ACTION]\ncount=0\n")
        self.engine.rules_setup(path, lambda action: None)
        with self.assertRaises(tallyra.TallyraError) as err:
            self.engine.rules_setup(os.path.join(APP, "no-such.ini"))
        self.assertEqual(err.exception.status, 2)


class Layouts(unittest.TestCase):
    def test_every_record_matches_the_library(self):
        lib = tallyra.load_library()
        for st in tallyra.STRUCTS:
            size = lib.tlx_struct_size(st.__name__.encode())
            if size:
                self.assertEqual(size, ctypes.sizeof(st), st.__name__)
        self.assertEqual(lib.tlx_struct_size(b"FaceRecordA"), ctypes.sizeof(tallyra.FaceRecordA))

    def test_a_wrong_layout_is_refused(self):
        lib = tallyra.load_library()
        saved = tallyra.STRUCTS
        tallyra.STRUCTS = saved + [type("TlxTime", (ctypes.Structure,), {
            "_pack_": 1, "_fields_": [("tm_sec", ctypes.c_int32)]})]
        try:
            with self.assertRaises(ImportError) as err:
                tallyra.check_layouts(lib)
            self.assertIn("TlxTime: library 36, binding 4", str(err.exception))
        finally:
            tallyra.STRUCTS = saved

    def test_version_and_status_texts(self):
        e = tallyra.Engine()
        self.assertRegex(e.version, r"^\d+\.\d+\.\d+$")
        self.assertEqual(e.status_text(7), "engine not open")


if __name__ == "__main__":
    unittest.main()
