"""Python binding of the Tallyra engine through ctypes (no compiled extension).

    import tallyra
    engine = tallyra.Engine()                 # loads libtallyra (TALLYRA_LIBRARY names a path)
    engine.open("/srv/store/DB/retail.db")
    engine.heatmap("dev-1", cam=1, region=0, time=datetime.now(), stops=4)
    engine.wait_stored()                      # everything queued is now readable
    print(engine.counters())
    engine.close()

The packed records of include/tallyra.h are declared once below; loading the
library checks every declared size against the size the library reports
(tlx_struct_size), so a binding that no longer matches the library fails at
once instead of corrupting records. Text goes in and out as UTF-8 (the
narrow functions read the engine's ANSI code page, UTF-8 by default); times
are datetime objects in local time. Calls that fail raise TallyraError with
the status code and its text.
"""
import ctypes
import ctypes.util
import datetime
import os
import time as _time

__all__ = ["Engine", "Registry", "TallyraError", "load_library", "STRUCTS"]

c_i32, c_u32, c_i64, c_u16, c_u8 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_int64, ctypes.c_uint16, ctypes.c_uint8
wchar = ctypes.c_uint16
c_char_p, c_void_p = ctypes.c_char_p, ctypes.c_void_p
P = ctypes.POINTER


def _s(name, fields):
    return type(name, (ctypes.Structure,), {"_pack_": 1, "_fields_": fields})


def _u(name, fields):
    return type(name, (ctypes.Union,), {"_pack_": 1, "_fields_": fields})


# ---- the packed records, in the header's order -----------------------------
TlxTime = _s("TlxTime", [(n, c_i32) for n in (
    "tm_sec", "tm_min", "tm_hour", "tm_mday", "tm_mon", "tm_year", "tm_wday", "tm_yday", "tm_isdst")])
TlxQueueCounters = _s("TlxQueueCounters", [
    ("queued", c_i64), ("stored", c_i64), ("refused", c_i64), ("discarded", c_i64),
    ("failed", c_i64)])
DeviceRecordA = _s("DeviceRecordA", [
    ("device_id", ctypes.c_char * 64), ("device_name", ctypes.c_char * 128),
    ("description", ctypes.c_char * 128)])
HeatmapRecordA = _s("HeatmapRecordA", [
    ("device_id", ctypes.c_char * 64), ("cam_idx", c_i32), ("region_idx", c_i32), ("time", TlxTime),
    ("stops", c_i32), ("stay_sec", c_i32)])
HumanCountRecordA = _s("HumanCountRecordA", [
    ("device_id", ctypes.c_char * 64), ("cam_idx", c_i32), ("region_idx", c_i32),
    ("reserved", c_i32 * 16), ("in_", c_i32), ("out", c_i32), ("time", TlxTime)])
OosRecordA = _s("OosRecordA", [
    ("device_id", ctypes.c_char * 64), ("cam_idx", c_i32), ("region_idx", c_i32), ("is_begin", c_i32),
    ("snapshot", c_char_p), ("reserved", c_i32 * 15), ("time", TlxTime)])
QueueStatRecordA = _s("QueueStatRecordA", [
    ("device_id", ctypes.c_char * 64), ("cam_idx", c_i32), ("queue_idx", c_i32), ("checkout_sec", c_i32),
    ("queue_length", c_i32), ("waiting_sec", c_i32), ("max_checkout_sec", c_i32),
    ("max_queue_length", c_i32), ("time", TlxTime), ("snapshot", c_char_p)])
SuspectRecordA = _s("SuspectRecordA", [
    ("device_id", ctypes.c_char * 64), ("cam_idx", c_i32), ("alarm_type", c_i32),
    ("reserved", c_i32 * 15), ("time", TlxTime), ("snapshot", ctypes.c_char * 260)])
SysLogCameraA = _s("SysLogCameraA", [("idx", c_i32), ("ip", ctypes.c_char * 40)])
SysLogIoModuleA = _s("SysLogIoModuleA", [("idx", c_i32), ("ip", ctypes.c_char * 40), ("pin", c_i32)])
SysLogAuthA = _s("SysLogAuthA", [
    ("login_from", c_i32), ("ip", ctypes.c_char * 40), ("username", ctypes.c_char * 128)])
SysLogTextsA = _s("SysLogTextsA", [("text1", ctypes.c_char * 40), ("text2", ctypes.c_char * 128)])
SysLogDetailA = _u("SysLogDetailA", [
    ("camera", SysLogCameraA), ("io_module", SysLogIoModuleA), ("auth", SysLogAuthA),
    ("texts", SysLogTextsA)])
SysLogRecordA = _s("SysLogRecordA", [
    ("device_id", ctypes.c_char * 64), ("time", TlxTime), ("category", c_i32), ("event_id", c_i32),
    ("detail", SysLogDetailA)])
FaceRecordA = _s("FaceRecordA", [
    ("device_id", ctypes.c_char * 64), ("face_id", c_i32), ("face_uuid", ctypes.c_char * 40),
    ("face_debug_msg", ctypes.c_char * 192), ("exdata1", c_char_p), ("exdata2", c_char_p),
    ("confidence", c_u8), ("time_for_recognition", c_u16), ("face_features", c_void_p),
    ("face_features_size", c_i32), ("invalid_type", c_u8), ("reserved1", c_u8 * 4), ("age", c_u16),
    ("group", c_u16), ("gender", c_u16), ("cam_idx", c_u16), ("place", c_i32), ("time", TlxTime),
    ("snapshot_path", ctypes.c_char * 1040)])
FaceExtraData = _s("FaceExtraData", [
    ("valid", c_i32), ("name", wchar * 256), ("id", wchar * 256), ("id2", wchar * 256),
    ("group_name", wchar * 256), ("group_id", c_i32), ("wiegand_len", c_u8), ("wiegand", c_u8 * 64)])
LastFaceLogA = _s("LastFaceLogA", [
    ("device_id", ctypes.c_char * 64), ("face_id", c_i32), ("face_uuid", ctypes.c_char * 40),
    ("reserved", ctypes.c_char * 80), ("age", c_u16), ("gender", c_i32), ("in_time", TlxTime),
    ("out_time", TlxTime), ("stay_time", c_i32), ("amount", c_i32)])
PeopleCountRecordA = _s("PeopleCountRecordA", [
    ("device_id", ctypes.c_char * 64), ("cam_idx", c_i32), ("counter_device_id", ctypes.c_char * 64),
    ("counter_device_name", ctypes.c_char * 128), ("hid", c_i32), ("reserved", c_u8 * 60),
    ("count_in", c_i32), ("count_out", c_i32), ("time", TlxTime)])
PosTransDetailA = _s("PosTransDetailA", [
    ("item", ctypes.c_char * 256), ("quantity", c_i32), ("unit_price", c_i32), ("time", TlxTime)])
PosTransEndA = _s("PosTransEndA", [
    ("device_id", ctypes.c_char * 64), ("cam_idx", c_u16), ("face_id", c_i32),
    ("face_uuid", ctypes.c_char * 40), ("total", c_i32), ("time", TlxTime)])
FaceEnrollData = _s("FaceEnrollData", [
    ("face_uuid", ctypes.c_char * 40), ("face_id", c_i32), ("group", c_u16), ("age", c_u16),
    ("gender", c_u16), ("name", ctypes.c_char * 1024), ("id", ctypes.c_char * 1024),
    ("id2", ctypes.c_char * 1024)])
FaceEnrollFilter = _s("FaceEnrollFilter", [
    ("flags", c_u32), ("keyword", ctypes.c_char * 256), ("group", c_i32), ("offset", c_i32),
    ("limit", c_i32)])
FaceEnrollDataList = _s("FaceEnrollDataList", [
    ("total_count", c_i32), ("offset", c_i32), ("limit", c_i32), ("count", c_i32),
    ("items", P(FaceEnrollData))])
FaceEnrollImage = _s("FaceEnrollImage", [
    ("face_uuid", ctypes.c_char * 40), ("md5", ctypes.c_char * 36), ("content", P(ctypes.c_ubyte)),
    ("content_size", c_u32), ("features", P(ctypes.c_ubyte)), ("features_size", c_u32)])
FaceEnrollImageList = _s("FaceEnrollImageList", [("count", c_i32), ("items", FaceEnrollImage * 5)])
FaceGroupRecord = _s("FaceGroupRecord", [
    ("group_id", c_i32), ("name", ctypes.c_char * 120), ("display_name", ctypes.c_char * 120),
    ("display_color", ctypes.c_char * 20)])
FaceGroupList = _s("FaceGroupList", [("count", c_i32), ("items", FaceGroupRecord * 32)])
FaceExtraInfo = _s("FaceExtraInfo", [
    ("valid", c_i32), ("name", ctypes.c_char * 256), ("id", ctypes.c_char * 256),
    ("id2", ctypes.c_char * 256), ("card_no", ctypes.c_char * 32), ("wiegand", ctypes.c_char * 64),
    ("timestamp", c_i32)])
FaceEventFilter = _s("FaceEventFilter", [
    ("time_start", c_i32), ("time_end", c_i32), ("flags", c_u32), ("keyword", ctypes.c_char * 1024),
    ("group", c_i32), ("offset", c_i32), ("limit", c_i32)])
FaceEvent = _s("FaceEvent", [
    ("utc_timestamp", c_i64), ("face_uuid", ctypes.c_char * 40), ("reserved0", c_u8 * 4),
    ("group", c_u16), ("age", c_u16), ("gender", c_u16), ("name", ctypes.c_char * 1024),
    ("id", ctypes.c_char * 1024), ("id2", ctypes.c_char * 1024), ("group_name", ctypes.c_char * 128),
    ("reserved1", c_i32), ("snapshot", P(ctypes.c_ubyte)), ("snapshot_size", c_u32)])
FaceEventList = _s("FaceEventList", [
    ("time_start", c_i32), ("time_end", c_i32), ("total_count", c_i32), ("offset", c_i32),
    ("limit", c_i32), ("count", c_i32), ("items", P(FaceEvent))])
# The action record of the rules (tlx_cond_setup), when the library has them.
CondAction = _s("CondAction", [
    ("subject", ctypes.c_char * 40), ("action_type", c_i32), ("p1", c_i32), ("p2", c_i32),
    ("p3", c_i32), ("data_len", c_i32), ("data", c_u8 * 508)])
CondActionCallback = ctypes.CFUNCTYPE(None, P(CondAction), c_void_p)

STRUCTS = [TlxTime, TlxQueueCounters, DeviceRecordA, HeatmapRecordA, HumanCountRecordA, OosRecordA,
           QueueStatRecordA, SuspectRecordA, SysLogRecordA, FaceRecordA, FaceExtraData, LastFaceLogA,
           PeopleCountRecordA, PosTransDetailA, PosTransEndA, FaceEnrollData, FaceEnrollFilter,
           FaceEnrollDataList, FaceEnrollImage, FaceEnrollImageList, FaceGroupRecord, FaceGroupList,
           FaceExtraInfo, FaceEventFilter, FaceEvent, FaceEventList, CondAction]

TLX_OK, TLX_ERR_NOT_OPEN, TLX_ERR_TIMEOUT = 0, 7, 11
PLACES = {"IN": 0, "OUT": 1, "COUNTER": 2, "SIGNAGE": 3, "IN_AUTO_ENROLL": 100}
ENROLL_FILTER_KEYWORD, ENROLL_FILTER_GROUP = 0x1, 0x2
EVENT_FILTER_NAME, EVENT_FILTER_GROUP = 0x1, 0x2


class TallyraError(Exception):
    """A call that returned a status other than 0."""

    def __init__(self, function, status, text):
        super().__init__("%s: status %d (%s)" % (function, status, text))
        self.function, self.status, self.text = function, status, text


# ---- the library ------------------------------------------------------------
_SIGNATURES = {
    "tlx_version": (c_char_p, []), "tlx_version_number": (c_i32, []),
    "tlx_status_text": (c_char_p, [c_i32]), "tlx_struct_size": (c_i32, [c_char_p]),
    "tlx_open_dbU8": (c_i32, [c_char_p]), "tlx_close_db": (c_i32, []),
    "tlx2_open_db": (c_void_p, [c_char_p]), "tlx2_close_db": (None, [c_void_p]),
    "tlx_pause_resume_db_write": (c_i32, [c_i32]), "tlx_set_recycle": (c_i32, [c_i32]),
    "tlx_queue_counters_sized": (c_i32, [P(TlxQueueCounters), c_i32]),
    "tlx_wait_stored": (c_i32, [c_i32]),
    "tlx_device_info_updateA": (c_i32, [P(DeviceRecordA)]), "tlx_check_ini": (c_i32, []),
    "tlx_heatmap_record_updateA": (c_i32, [P(HeatmapRecordA)]),
    "tlx_human_count_record_updateA": (c_i32, [P(HumanCountRecordA)]),
    "tlx_oos_record_updateA": (c_i32, [P(OosRecordA)]),
    "tlx_queue_stat_updateA": (c_i32, [P(QueueStatRecordA)]),
    "tlx_suspect_record_updateA": (c_i32, [P(SuspectRecordA)]),
    "tlx_sys_log_updateA": (c_i32, [P(SysLogRecordA)]),
    "tlx_face_record_updateU8": (c_i32, [P(FaceRecordA)]),
    "tlx_query_face_extra_dataA": (FaceExtraData, [c_char_p]),
    "tlx_refresh_face_cache": (c_i32, [c_char_p]),
    "tlx_query_last_face_log2A": (LastFaceLogA, [c_char_p, c_char_p]),
    "tlx_get_stay_list": (c_i32, [P(c_i32)]),
    "tlx_people_count_record_updateA": (c_i32, [P(PeopleCountRecordA)]),
    "tlx2_people_count_record_update": (c_i32, [c_void_p, P(PeopleCountRecordA)]),
    "tlx_pos_trans_start": (c_void_p, []),
    "tlx_pos_trans_detail_addA": (c_i32, [c_void_p, P(PosTransDetailA)]),
    "tlx_pos_trans_endA": (c_i32, [c_void_p, P(PosTransEndA)]),
    "tlx_pos_trans_cancel": (c_i32, [c_void_p]),
    "tlx2_face_enroll_data_update": (c_i32, [c_void_p, P(FaceEnrollData)]),
    "tlx2_face_enroll_data_delete": (c_i32, [c_void_p, c_char_p]),
    "tlx2_face_enroll_data_list": (c_i32, [c_void_p, P(FaceEnrollFilter), P(P(FaceEnrollDataList))]),
    "tlx2_face_enroll_data_list_free": (c_i32, [P(FaceEnrollDataList)]),
    "tlx2_face_enroll_img_update": (c_i32, [c_void_p, P(FaceEnrollImage)]),
    "tlx2_face_enroll_img_delete": (c_i32, [c_void_p, c_char_p, c_char_p]),
    "tlx2_face_enroll_img_list": (c_i32, [c_void_p, c_char_p, P(P(FaceEnrollImageList))]),
    "tlx2_face_enroll_img_list_free": (c_i32, [P(FaceEnrollImageList)]),
    "tlx2_face_group_list": (c_i32, [c_void_p, P(P(FaceGroupList))]),
    "tlx2_face_group_list_free": (c_i32, [P(FaceGroupList)]),
    "tlx2_face_group_update": (c_i32, [c_void_p, P(FaceGroupRecord), c_i32]),
    "tlx2_face_group_delete": (c_i32, [c_void_p, c_u32]),
    "tlx2_face_extra_data_get": (c_i32, [c_void_p, c_char_p, P(FaceExtraInfo)]),
    "tlx2_face_extra_data_set": (c_i32, [c_void_p, c_char_p, P(FaceExtraInfo)]),
    "tlx2_face_event_list": (c_i32, [c_void_p, P(FaceEventFilter), P(P(FaceEventList))]),
    "tlx2_face_event_list_free": (c_i32, [P(FaceEventList)]),
    "tlx_cond_setup": (c_i32, [c_char_p, CondActionCallback, c_void_p]),
}
# Functions a library may lack (features that land later); the rest must be there.
_OPTIONAL = {"tlx_cond_setup"}


def load_library(path=None):
    """Loads libtallyra (path, else TALLYRA_LIBRARY, else the system's search),
    declares every function and checks the record layouts against it."""
    path = path or os.environ.get("TALLYRA_LIBRARY") or ctypes.util.find_library("tallyra") \
        or "libtallyra.so.0"
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in _SIGNATURES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            if name in _OPTIONAL:
                continue
            raise
        fn.restype, fn.argtypes = restype, argtypes
    check_layouts(lib)
    return lib


def check_layouts(lib):
    """Every declared record must have the size the library reports; a type
    the library does not report (0) belongs to a feature it lacks."""
    wrong = []
    for st in STRUCTS:
        size = lib.tlx_struct_size(st.__name__.encode())
        if size == 0 and st.__name__ in ("CondAction",):
            continue
        if size != ctypes.sizeof(st):
            wrong.append("%s: library %d, binding %d" % (st.__name__, size, ctypes.sizeof(st)))
    if wrong:
        raise ImportError("tallyra binding does not match the library: " + "; ".join(wrong))


def _b(text, size=None):
    data = (text or "").encode("utf-8")
    return data[: size - 1] if size else data


def _t(b):
    return bytes(b).split(b"\0", 1)[0].decode("utf-8", "replace")


def _w(units):
    out = bytearray()
    for u in units:
        if u == 0:
            break
        out += int(u).to_bytes(2, "little")
    return out.decode("utf-16-le", "replace")


def to_tlx_time(when):
    """A local datetime as the engine's broken-down time."""
    when = when or datetime.datetime.now()
    tt = when.timetuple()
    dst = _time.localtime(_time.mktime(tt)).tm_isdst
    return TlxTime(tt.tm_sec, tt.tm_min, tt.tm_hour, tt.tm_mday, tt.tm_mon - 1, tt.tm_year - 1900,
                   (tt.tm_wday + 1) % 7, tt.tm_yday - 1, dst if dst > 0 else 0)


def from_tlx_time(t):
    if t.tm_year == 0 and t.tm_mday == 0:
        return None
    return datetime.datetime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


class _Calls:
    def __init__(self, lib):
        self.lib = lib or load_library()

    def status_text(self, status):
        return self.lib.tlx_status_text(status).decode()

    def _check(self, name, status):
        if status != TLX_OK:
            raise TallyraError(name, status, self.status_text(status))
        return status

    def call(self, name, *args):
        return self._check(name, getattr(self.lib, name)(*args))


class Engine(_Calls):
    """The process-wide engine: open, records, queries, close."""

    def __init__(self, lib=None):
        super().__init__(lib)
        self._rules_callback = None

    @property
    def version(self):
        return self.lib.tlx_version().decode()

    def open(self, db_path):
        self.call("tlx_open_dbU8", _b(db_path))

    def close(self):
        self.call("tlx_close_db")

    def pause(self, paused=True):
        self.call("tlx_pause_resume_db_write", 1 if paused else 0)

    def wait_stored(self, timeout_ms=30000):
        """Blocks until every record queued so far is committed."""
        self.call("tlx_wait_stored", int(timeout_ms))

    def counters(self):
        c = TlxQueueCounters()
        self.call("tlx_queue_counters_sized", ctypes.byref(c), ctypes.sizeof(c))
        return {"queued": c.queued, "stored": c.stored, "refused": c.refused,
                "discarded": c.discarded, "failed": c.failed}

    # ---- records (queued; refused ones show in counters()["refused"]) ----
    def device_info(self, device_id, name, description=""):
        r = DeviceRecordA(_b(device_id, 64), _b(name, 128), _b(description, 128))
        self.call("tlx_device_info_updateA", ctypes.byref(r))

    def heatmap(self, device_id, cam, region, time, stops, stay_sec=0):
        r = HeatmapRecordA(device_id=_b(device_id, 64), cam_idx=cam, region_idx=region,
                           time=to_tlx_time(time), stops=stops, stay_sec=stay_sec)
        self.call("tlx_heatmap_record_updateA", ctypes.byref(r))

    def human_count(self, device_id, cam, region, time, count_in, count_out):
        r = HumanCountRecordA(device_id=_b(device_id, 64), cam_idx=cam, region_idx=region,
                              in_=count_in, out=count_out, time=to_tlx_time(time))
        self.call("tlx_human_count_record_updateA", ctypes.byref(r))

    def oos(self, device_id, cam, region, time, begin, snapshot=None):
        r = OosRecordA(device_id=_b(device_id, 64), cam_idx=cam, region_idx=region,
                       is_begin=1 if begin else 0, snapshot=_b(snapshot) if snapshot else None,
                       time=to_tlx_time(time))
        self.call("tlx_oos_record_updateA", ctypes.byref(r))

    def queue_stat(self, device_id, cam, queue, time, length, max_length, max_checkout_sec,
                   checkout_sec=0, waiting_sec=0, snapshot=None):
        r = QueueStatRecordA(device_id=_b(device_id, 64), cam_idx=cam, queue_idx=queue,
                             checkout_sec=checkout_sec, queue_length=length,
                             waiting_sec=waiting_sec, max_checkout_sec=max_checkout_sec,
                             max_queue_length=max_length, time=to_tlx_time(time),
                             snapshot=_b(snapshot) if snapshot else None)
        self.call("tlx_queue_stat_updateA", ctypes.byref(r))

    def suspect(self, device_id, cam, alarm_type, time, snapshot=""):
        r = SuspectRecordA(device_id=_b(device_id, 64), cam_idx=cam, alarm_type=alarm_type,
                           time=to_tlx_time(time), snapshot=_b(snapshot, 260))
        self.call("tlx_suspect_record_updateA", ctypes.byref(r))

    def sys_log(self, device_id, time, category, event_id, **detail):
        """detail: idx and ip (category 200); idx, ip and pin (300); login_from,
        ip and username (400); text1 and text2 (500)."""
        r = SysLogRecordA(device_id=_b(device_id, 64), time=to_tlx_time(time), category=category,
                          event_id=event_id)
        if category == 200:
            r.detail.camera = SysLogCameraA(detail.get("idx", 0), _b(detail.get("ip"), 40))
        elif category == 300:
            r.detail.io_module = SysLogIoModuleA(detail.get("idx", 0), _b(detail.get("ip"), 40),
                                                 detail.get("pin", 0))
        elif category == 400:
            r.detail.auth = SysLogAuthA(detail.get("login_from", 0), _b(detail.get("ip"), 40),
                                        _b(detail.get("username"), 128))
        elif category == 500:
            r.detail.texts = SysLogTextsA(_b(detail.get("text1"), 40), _b(detail.get("text2"), 128))
        self.call("tlx_sys_log_updateA", ctypes.byref(r))

    def face(self, device_id, uuid, time, place="IN", cam=0, face_id=0, group=10000, age=0,
             gender=0, confidence=0, snapshot=""):
        r = FaceRecordA(device_id=_b(device_id, 64), face_id=face_id, face_uuid=_b(uuid, 40),
                        confidence=confidence, age=age, group=group, gender=gender, cam_idx=cam,
                        place=PLACES.get(place, place) if isinstance(place, str) else place,
                        time=to_tlx_time(time), snapshot_path=_b(snapshot, 1040))
        self.call("tlx_face_record_updateU8", ctypes.byref(r))

    def people_count(self, device_id, counter_id, time, count_in, count_out, cam=0,
                     counter_name="", hid=0):
        r = PeopleCountRecordA(device_id=_b(device_id, 64), cam_idx=cam,
                               counter_device_id=_b(counter_id, 64),
                               counter_device_name=_b(counter_name, 128), hid=hid,
                               count_in=count_in, count_out=count_out, time=to_tlx_time(time))
        self.call("tlx_people_count_record_updateA", ctypes.byref(r))

    def sale(self, device_id, time, items, total, cam=0, face_id=0, uuid=""):
        """items: (name, quantity, unit_price in hundredths) tuples."""
        handle = self.lib.tlx_pos_trans_start()
        if not handle:
            raise MemoryError("tlx_pos_trans_start")
        try:
            for name, quantity, unit_price in items:
                d = PosTransDetailA(_b(name, 256), quantity, unit_price, to_tlx_time(time))
                self.call("tlx_pos_trans_detail_addA", c_void_p(handle), ctypes.byref(d))
        except BaseException:
            self.lib.tlx_pos_trans_cancel(c_void_p(handle))
            raise
        end = PosTransEndA(device_id=_b(device_id, 64), cam_idx=cam, face_id=face_id,
                           face_uuid=_b(uuid, 40), total=total, time=to_tlx_time(time))
        self.call("tlx_pos_trans_endA", c_void_p(handle), ctypes.byref(end))

    # ---- queries ---------------------------------------------------------
    def stay_list(self):
        n = c_i32(0)
        self.call("tlx_get_stay_list", ctypes.byref(n))
        return n.value

    def last_visit(self, device_id, uuid):
        v = self.lib.tlx_query_last_face_log2A(_b(device_id), _b(uuid))
        if v.face_id == 0 and v.in_time.tm_year == 0:
            return None
        return {"face_id": v.face_id, "face_uuid": _t(v.face_uuid), "age": v.age,
                "gender": v.gender, "in_time": from_tlx_time(v.in_time),
                "out_time": from_tlx_time(v.out_time), "stay_time": v.stay_time,
                "amount": v.amount}

    def identity(self, uuid):
        d = self.lib.tlx_query_face_extra_dataA(_b(uuid))
        if not d.valid:
            return None
        return {"name": _w(d.name), "id": _w(d.id), "id2": _w(d.id2), "group_id": d.group_id,
                "group_name": _w(d.group_name), "wiegand": bytes(d.wiegand[: d.wiegand_len])}

    def refresh_face_cache(self, uuid=None):
        self.call("tlx_refresh_face_cache", _b(uuid) if uuid else None)

    # ---- rules -----------------------------------------------------------
    @property
    def has_rules(self):
        return hasattr(self.lib, "tlx_cond_setup")

    def rules_setup(self, ini_path, callback=None):
        """Reads the rules ini file; callback(action: dict) performs the
        actions only the host can (IO outputs, serial messages, recognition
        on and off). Kept referenced for as long as the engine may call it."""
        if not self.has_rules:
            raise NotImplementedError("this library has no rules (tlx_cond_setup)")

        def relay(action, _ctx):
            a = action.contents
            callback({"subject": _t(a.subject), "action_type": a.action_type, "p1": a.p1,
                      "p2": a.p2, "p3": a.p3, "data": bytes(a.data[: max(0, min(a.data_len, 508))])})

        fn = CondActionCallback(relay) if callback else CondActionCallback()
        self.call("tlx_cond_setup", _b(ini_path), fn, None)
        self._rules_callback = fn


class Registry(_Calls):
    """The registry of enrolled faces and the face event list on a connection
    of its own (tlx2_open_db); one thread at a time. Use as a context manager."""

    def __init__(self, db_path, lib=None):
        super().__init__(lib)
        self.db = self.lib.tlx2_open_db(_b(db_path))
        if not self.db:
            raise TallyraError("tlx2_open_db", 6, self.status_text(6))
        self.db = c_void_p(self.db)

    def close(self):
        if self.db:
            self.lib.tlx2_close_db(self.db)
            self.db = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def enroll(self, uuid, face_id=0, name="", id="", id2="", group=3, age=0, gender=0):
        d = FaceEnrollData(_b(uuid, 40), face_id, group, age, gender, _b(name, 1024), _b(id, 1024),
                           _b(id2, 1024))
        self.call("tlx2_face_enroll_data_update", self.db, ctypes.byref(d))

    def delete(self, uuid):
        self.call("tlx2_face_enroll_data_delete", self.db, _b(uuid))

    def faces(self, keyword=None, group=None, offset=0, limit=10):
        """(total matching, [face dicts])."""
        f = FaceEnrollFilter(flags=(ENROLL_FILTER_KEYWORD if keyword else 0) |
                             (ENROLL_FILTER_GROUP if group is not None else 0),
                             keyword=_b(keyword, 256), group=group or 0, offset=offset, limit=limit)
        out = P(FaceEnrollDataList)()
        self.call("tlx2_face_enroll_data_list", self.db, ctypes.byref(f), ctypes.byref(out))
        try:
            lst = out.contents
            return lst.total_count, [
                {"face_uuid": _t(i.face_uuid), "face_id": i.face_id, "group": i.group,
                 "age": i.age, "gender": i.gender, "name": _t(i.name), "id": _t(i.id),
                 "id2": _t(i.id2)} for i in lst.items[: lst.count]]
        finally:
            self.lib.tlx2_face_enroll_data_list_free(out)

    def add_picture(self, uuid, jpeg, features=b""):
        content = (ctypes.c_ubyte * len(jpeg)).from_buffer_copy(jpeg)
        feats = (ctypes.c_ubyte * len(features)).from_buffer_copy(features) if features else None
        img = FaceEnrollImage(face_uuid=_b(uuid, 40), md5=b"", content=content,
                              content_size=len(jpeg), features=feats,
                              features_size=len(features))
        self.call("tlx2_face_enroll_img_update", self.db, ctypes.byref(img))

    def pictures(self, uuid):
        out = P(FaceEnrollImageList)()
        self.call("tlx2_face_enroll_img_list", self.db, _b(uuid), ctypes.byref(out))
        try:
            lst = out.contents
            return [{"md5": _t(i.md5), "content": ctypes.string_at(i.content, i.content_size)
                     if i.content else b"",
                     "features": ctypes.string_at(i.features, i.features_size)
                     if i.features else b""} for i in lst.items[: lst.count]]
        finally:
            self.lib.tlx2_face_enroll_img_list_free(out)

    def delete_pictures(self, uuid, md5=None):
        self.call("tlx2_face_enroll_img_delete", self.db, _b(uuid), _b(md5) if md5 else None)

    def groups(self):
        out = P(FaceGroupList)()
        self.call("tlx2_face_group_list", self.db, ctypes.byref(out))
        try:
            lst = out.contents
            return [{"group_id": g.group_id, "name": _t(g.name),
                     "display_name": _t(g.display_name), "display_color": _t(g.display_color)}
                    for g in lst.items[: lst.count]]
        finally:
            self.lib.tlx2_face_group_list_free(out)

    def set_group(self, group_id, name, display_name="", color="#000000", insert=True):
        g = FaceGroupRecord(group_id, _b(name, 120), _b(display_name or name, 120), _b(color, 20))
        self.call("tlx2_face_group_update", self.db, ctypes.byref(g), 1 if insert else 0)

    def delete_group(self, group_id):
        self.call("tlx2_face_group_delete", self.db, group_id)

    def extra_data(self, uuid):
        info = FaceExtraInfo()
        self.call("tlx2_face_extra_data_get", self.db, _b(uuid), ctypes.byref(info))
        if not info.valid:
            return None
        return {"name": _t(info.name), "id": _t(info.id), "id2": _t(info.id2),
                "wiegand": _t(info.wiegand), "timestamp": info.timestamp}

    def set_extra_data(self, uuid, name="", id="", id2="", card_no="", wiegand=""):
        info = FaceExtraInfo(name=_b(name, 256), id=_b(id, 256), id2=_b(id2, 256),
                             card_no=_b(card_no, 32), wiegand=_b(wiegand, 64))
        self.call("tlx2_face_extra_data_set", self.db, _b(uuid), ctypes.byref(info))

    def events(self, time_start, time_end, name=None, group=None, offset=0, limit=100):
        """Face events between two UTC seconds: (total, [event dicts])."""
        f = FaceEventFilter(time_start=time_start, time_end=time_end,
                            flags=(EVENT_FILTER_NAME if name else 0) |
                            (EVENT_FILTER_GROUP if group is not None else 0),
                            keyword=_b(name, 1024), group=group or 0, offset=offset, limit=limit)
        out = P(FaceEventList)()
        self.call("tlx2_face_event_list", self.db, ctypes.byref(f), ctypes.byref(out))
        try:
            lst = out.contents
            return lst.total_count, [
                {"utc_timestamp": e.utc_timestamp, "face_uuid": _t(e.face_uuid), "group": e.group,
                 "age": e.age, "gender": e.gender, "name": _t(e.name), "id": _t(e.id),
                 "group_name": _t(e.group_name), "snapshot_size": e.snapshot_size}
                for e in lst.items[: lst.count]]
        finally:
            self.lib.tlx2_face_event_list_free(out)

    def people_count(self, counter_id, time, count_in, count_out, cam=0, counter_name="", hid=0):
        """Writes a reading at once under the engine's own device id."""
        r = PeopleCountRecordA(cam_idx=cam, counter_device_id=_b(counter_id, 64),
                               counter_device_name=_b(counter_name, 128), hid=hid,
                               count_in=count_in, count_out=count_out, time=to_tlx_time(time))
        self.call("tlx2_people_count_record_update", self.db, ctypes.byref(r))
