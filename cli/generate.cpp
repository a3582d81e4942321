// tallyra generate: a synthetic store day as JSON Lines, and the totals a
// replay of it should report. Everything is drawn from one splitmix64 stream
// with integer arithmetic only, so a seed and a date give the same bytes on
// every platform. The expected totals follow what the engine counts: every
// entry is a visitor; only known faces complete visits, because the engine
// gives unknown and auto-enrolled faces of its own device a new identity at
// every sighting, so their exits close nothing.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace tallyra_cli {

namespace {

// Each draw moves the one shared stream on, so adding, removing or reordering a draw changes
// everything generated after it for the same seed.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        // Unsigned addition wraps modulo 2^64 by definition, so the sequence is the same on every
        // platform.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    int range(int lo, int hi) {
        // Needs lo <= hi, as an empty range such as (0, -1) would divide by zero. A plain
        // remainder is used because the standard library's distributions may give different
        // numbers in different implementations.
        return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    // Takes one draw whatever p is; 0 is never true and 100 always is.
    bool percent(int p) { return range(0, 99) < p; }

  private:
    uint64_t state_;
};

// Takes two draws, a before b, and lays their 128 bits out in the usual 8-4-4-4-12 groups.
std::string uuid(Rng& r) {
    uint64_t a = r.next(), b = r.next();
    // Sets the version and variant bits of a random UUID: the third group starts with 4, the
    // fourth with 8, 9, a or b.
    a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
             static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
             static_cast<unsigned>(b >> 48),
             static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return buf;
}

// Quotes a text as a JSON string. Quotes, backslashes and control characters are escaped; bytes
// from 0x80 up pass unchanged, so UTF-8 text stays UTF-8.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Expects a second within the day. The latest possible exit is 75599 + 3300 = 78899, or 21:54:59,
// so no visit runs past midnight.
std::string hms(int sec) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", sec / 3600, sec / 60 % 60, sec % 60);
    return buf;
}

// Writes cents as a decimal number without floating point: 1299 gives 12.99 and 5 gives 0.05.
// Expects an amount that is not negative.
std::string money(int64_t cents) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
             static_cast<long long>(cents % 100));
    return buf;
}

// One output line before it is written. The body is the bare member list, without braces or a
// leading comma, which cmd_generate adds.
struct Event {
    int t;    // seconds of the day
    int seq;  // creation order, keeps causes before effects at equal times
    std::string kind;
    std::string body;  // members after "kind" and "time"
};

// A known person who may visit several times a day with the same uuid, face_id and attributes.
struct Face {
    std::string uuid;
    int face_id;
    int age;
    int gender;
    int group;
    // Second of the day when the latest visit ends. The starting value of -1 lets any arrival pick
    // the face.
    int busy_until;
};

// One stay in the store, which the later steps read to derive their events. Visits by the same
// known face share their identity fields.
struct Visit {
    int face;  // index into the known pool, or -1
    std::string uuid;
    int face_id, age, gender, group;
    // Seconds of the day. A counter of 0 means the visitor never goes to the checkout, which
    // cannot clash with a real time because nobody arrives before 09:00.
    int in, counter, out;
    int entrance;  // 0 or 1
};

struct Item {
    const char* name;
    int cents;
};

// sales() picks an index from 0 to 11, so that range has to follow any change in the number of
// items.
const Item kCatalogue[] = {{"Bread", 250},      {"Milk 1l", 189},   {"Coffee beans", 799},
                           {"Apples 1kg", 349}, {"Cheese", 525},    {"Water 6x1.5l", 399},
                           {"Chocolate", 199},  {"Pasta", 159},     {"Tomatoes", 299},
                           {"Yoghurt", 89},     {"Red wine", 1299}, {"Shampoo", 449}};

// Arrival weights of the half hours from 09:00 to 20:30: a lunch peak and an
// evening peak.
const int kArrivalWeights[] = {2, 3, 4, 5, 7, 10, 14, 15, 12, 8, 6, 5,
                               5, 5, 6, 7, 9, 12, 14, 13, 10, 7, 4, 2};
// Opening to closing time is 43200 seconds, exactly the 24 half hours of the weights above.
// Changing the hours means changing the table too.
const int kOpen = 9 * 3600;
const int kClose = 21 * 3600;

// Filled in step with the events as they are added, not computed from the finished list. Sales are
// summed in whole cents, so no rounding builds up.
struct Expect {
    int64_t visitors = 0, completed = 0, stay_min = 0, shopping_min = 0, shopping_count = 0;
    int64_t sales_cents = 0, transactions = 0, people_in = 0, people_out = 0;
    int64_t human_in = 0, human_out = 0, heatmap_stops = 0, oos_alarms = 0, oos_alarm_sec = 0;
    int64_t queue_samples = 0, queue_length_alarms = 0, queue_checkout_alarms = 0, suspects = 0;
};

class Day {
  public:
    // With few cameras the roles share one: with a single camera every role falls on index 0, and
    // with three the floor role shares index 2 with the checkout.
    Day(const Options& o) : rng_(o.seed), cameras_(o.cameras), traffic_(o.traffic) {
        entrance_ = 0;
        exit_ = std::min(1, cameras_ - 1);
        counter_ = std::min(2, cameras_ - 1);
        for (int c = 3; c < cameras_; ++c) floor_.push_back(c);
        if (floor_.empty()) floor_.push_back(cameras_ - 1);
    }

    // visits() must come first, since most of the other steps read the visits it creates. The rest
    // of the order fixes which draws each step gets, so moving a step changes the output of every
    // seed. Meant to run once, as each step appends.
    void build() {
        visits();
        faces();
        sales();
        people_counters();
        human_counter();
        heat_map();
        out_of_stock();
        queue();
        suspects();
        system_log();
    }

    // Handed out for change so that cmd_generate can sort the events in place.
    std::vector<Event>& events() { return events_; }
    const Expect& expect() const { return expect_; }

  private:
    void add(int t, const char* kind, const std::string& body) {
        events_.push_back(Event{t, static_cast<int>(events_.size()), kind, body});
    }

    // Picks a half hour in proportion to its weight, then a second within it. A pick of 12 loses
    // 2, 3 and 4, leaving 3, which is below the next weight of 5: slot 3, from 10:30 to 10:59:59.
    int arrival() {
        int total = 0;
        for (int w : kArrivalWeights) total += w;
        int pick = rng_.range(0, total - 1), slot = 0;
        while (pick >= kArrivalWeights[slot]) pick -= kArrivalWeights[slot++];
        return kOpen + slot * 1800 + rng_.range(0, 1799);
    }

    void visits() {
        std::vector<int> arrivals;
        for (int i = 0; i < traffic_; ++i) arrivals.push_back(arrival());
        // Visits are handed out in time order because busy_until remembers only a face's latest
        // visit. Unsorted arrivals could give one face two overlapping stays.
        std::sort(arrivals.begin(), arrivals.end());
        // One known face for every six visits, 50 for a traffic of 300. At least one is kept so
        // that the pick from the pool has a valid range.
        int pool_size = std::max(1, traffic_ / 6);
        for (int i = 0; i < pool_size; ++i) {
            // The values in braces are evaluated from left to right, so the order of these draws
            // is fixed, which function arguments would not guarantee.
            pool_.push_back(Face{uuid(rng_), 1000 + i, rng_.range(18, 75), rng_.range(1, 2),
                                 rng_.range(3, 5), -1});
        }
        int next_face_id = 50000;
        for (int in : arrivals) {
            Visit v{};
            v.in = in;
            // Two draws added together make stays near 30 minutes common and the ends rare; the
            // range is 5 to 55 minutes.
            int stay = 300 + rng_.range(0, 1500) + rng_.range(0, 1500);
            v.out = in + stay;
            // The checkout comes 60 percent of the way through the stay: 180 seconds in for the
            // shortest stay, 1980 for the longest.
            v.counter = rng_.percent(65) ? in + stay * 60 / 100 : 0;
            // Only decides which people counter sees the visitor. The face events of both
            // entrances come from the same camera.
            v.entrance = rng_.percent(60) ? 0 : 1;
            int kind = rng_.range(0, 99);  // < 30 known, < 85 unknown, else auto-enrolled
            v.face = -1;
            if (kind < 30) {
                // Up to eight picks, as a face may still be in the store or have just left. The
                // number of draws varies, but the seed alone decides it.
                for (int attempt = 0; attempt < 8 && v.face < 0; ++attempt) {
                    int f = rng_.range(0, pool_size - 1);
                    // A known face comes back only well after it left, so the
                    // engine's repeat window never hides the new entry.
                    if (pool_[f].busy_until + 120 < in) v.face = f;
                }
                // No known face was free: the visit goes on as an unknown one, since 30 is the
                // first value of that range.
                if (v.face < 0) kind = 30;
            }
            if (v.face >= 0) {
                Face& f = pool_[v.face];
                f.busy_until = v.out;
                v.uuid = f.uuid;
                v.face_id = f.face_id;
                v.age = f.age;
                v.gender = f.gender;
                v.group = f.group;
            } else {
                v.uuid = uuid(rng_);
                v.face_id = next_face_id++;
                v.age = rng_.range(8, 80);
                // One visitor in ten gets gender 0, and then the second draw is not made.
                v.gender = rng_.range(0, 9) == 0 ? 0 : rng_.range(1, 2);
                v.group = kind < 85 ? TLX_FACE_GROUP_UNKNOWN_ID : TLX_FACE_GROUP_AUTO_ID;
            }
            visits_.push_back(v);
        }
    }

    // Draws the confidence, so each call moves the random stream on by one. The place is written
    // without escaping and must be plain text.
    std::string face_body(const Visit& v, int cam, const char* place) {
        return "\"cam\":" + std::to_string(cam) + ",\"place\":\"" + place +
               "\",\"uuid\":" + quote(v.uuid) + ",\"face_id\":" + std::to_string(v.face_id) +
               ",\"group\":" + std::to_string(v.group) + ",\"age\":" + std::to_string(v.age) +
               ",\"gender\":" + std::to_string(v.gender) +
               ",\"confidence\":" + std::to_string(rng_.range(55, 99));
    }

    void faces() {
        for (const Visit& v : visits_) {
            add(v.in, "face", face_body(v, entrance_, "IN"));
            ++expect_.visitors;
            if (v.counter) add(v.counter, "face", face_body(v, counter_, "COUNTER"));
            if (rng_.percent(5)) {
                int cam = floor_[rng_.range(0, static_cast<int>(floor_.size()) - 1)];
                // A third of the way through the stay, so after the entry and before the checkout
                // at 60 percent.
                add(v.in + (v.out - v.in) / 3, "face", face_body(v, cam, "SIGNAGE"));
            }
            add(v.out, "face", face_body(v, exit_, "OUT"));
            if (v.face >= 0) {
                ++expect_.completed;
                // Minutes are cut to whole ones for each visit before they are summed: two stays
                // of 1859 seconds add 30 + 30, not 61.
                expect_.stay_min += (v.out - v.in) / 60;
                if (v.counter && (v.counter - v.in) / 60 > 0) {
                    expect_.shopping_min += (v.counter - v.in) / 60;
                    ++expect_.shopping_count;
                }
            }
        }
        // A few faces the recogniser could not use (blurred, turned away).
        for (int i = 0; i < traffic_ / 50; ++i) {
            // These faces never enter visits_ and add nothing to the expected totals, so the later
            // steps do not see them either. A traffic of 300 gives six.
            Visit v{-1, uuid(rng_), 90000 + i, 0, 0, TLX_FACE_GROUP_UNKNOWN_ID, 0, 0, 0, 0};
            int t = arrival();  // drawn apart: argument order is unspecified
            add(t, "face", face_body(v, entrance_, "IN") + ",\"invalid_type\":1");
        }
    }

    void sales() {
        for (const Visit& v : visits_) {
            // Visits without a checkout stop the test early and take no draw.
            if (!v.counter || !rng_.percent(85)) continue;
            // At most 100 seconds after the checkout sighting. The shortest stay leaves 120
            // seconds from there to the exit, so a sale always comes before its customer leaves.
            int t = v.counter + rng_.range(30, 100);
            std::string items;
            int64_t total = 0;
            int n = rng_.range(1, 5);
            for (int i = 0; i < n; ++i) {
                const Item& it = kCatalogue[rng_.range(0, 11)];
                int qty = rng_.range(1, 3);
                total += static_cast<int64_t>(qty) * it.cents;
                if (i) items += ",";
                items += "{\"item\":" + quote(it.name) + ",\"quantity\":" + std::to_string(qty) +
                         ",\"unit_price\":" + std::to_string(it.cents) + "}";
            }
            // A cancelled sale is still written as an event, marked as such, but is left out of
            // the expected sales and transactions.
            bool cancel = rng_.percent(2);
            add(t, "pos",
                "\"cam\":" + std::to_string(counter_) + ",\"uuid\":" + quote(v.uuid) +
                    ",\"face_id\":" + std::to_string(v.face_id) + ",\"items\":[" + items +
                    "],\"total\":" + std::to_string(total) + (cancel ? ",\"cancel\":true" : ""));
            if (!cancel && total > 0) {
                expect_.sales_cents += total;
                ++expect_.transactions;
            }
        }
    }

    // Counts of entries and exits per interval of the day.
    std::vector<int> per_interval(int interval, bool out, int entrance) const {
        // One slot per interval of the whole day, 96 for 900 seconds. An entrance of -1 counts
        // both entrances. Visits end before midnight, so the index stays in range.
        std::vector<int> n(86400 / interval, 0);
        for (const Visit& v : visits_)
            if (entrance < 0 || v.entrance == entrance) ++n[(out ? v.out : v.in) / interval];
        return n;
    }

    void people_counters() {
        static const char* kIds[] = {"pc-entrance-a", "pc-entrance-b"};
        static const char* kNames[] = {"Entrance A", "Entrance B"};
        for (int c = 0; c < 2; ++c) {
            // A visitor is counted out at the same entrance as in.
            std::vector<int> in = per_interval(900, false, c), out = per_interval(900, true, c);
            // The quarter hours from 08:00 to 23:00 take in every arrival and every exit, so the
            // in and out totals both equal the number of visits. Quiet intervals are written with
            // zeros.
            for (int i = 8 * 4; i < 23 * 4; ++i) {
                // Stamped with the last second of the interval it counts: slot 36 is written at
                // 09:14:59.
                add(i * 900 + 899, "people_count",
                    "\"cam\":" + std::to_string(entrance_) + ",\"counter_id\":" + quote(kIds[c]) +
                        ",\"counter_name\":" + quote(kNames[c]) +
                        ",\"hid\":" + std::to_string(101 + c) + ",\"in\":" + std::to_string(in[i]) +
                        ",\"out\":" + std::to_string(out[i]));
                expect_.people_in += in[i];
                expect_.people_out += out[i];
            }
        }
    }

    void human_counter() {
        // The same visits counted again, by half hour and with both entrances together.
        std::vector<int> in = per_interval(1800, false, -1), out = per_interval(1800, true, -1);
        for (int i = 8 * 2; i < 23 * 2; ++i) {
            add(i * 1800 + 1799, "human_count",
                "\"cam\":" + std::to_string(entrance_) + ",\"region\":0,\"in\":" +
                    std::to_string(in[i]) + ",\"out\":" + std::to_string(out[i]));
            expect_.human_in += in[i];
            expect_.human_out += out[i];
        }
    }

    // The second of the exit no longer counts as inside, so a visitor who leaves at t is not part
    // of the result.
    int occupancy(int t) const {
        int n = 0;
        for (const Visit& v : visits_) n += v.in <= t && t < v.out;
        return n;
    }

    void heat_map() {
        for (int slot = kOpen; slot < kClose; slot += 1800) {
            // Takes the number of people inside at the middle of the half hour as its figure for
            // the whole slot.
            int occ = occupancy(slot + 900);
            for (int cam : floor_) {
                for (int region = 0; region < 3; ++region) {
                    // Higher regions draw more stops: with 20 people inside, regions 0, 1 and 2
                    // get 5, 10 and 15, each plus 0 to 2.
                    int stops = occ * (region + 1) / 4 + rng_.range(0, 2);
                    add(slot + 1799, "heatmap",
                        "\"cam\":" + std::to_string(cam) + ",\"region\":" + std::to_string(region) +
                            ",\"stops\":" + std::to_string(stops) +
                            ",\"stay_sec\":" + std::to_string(stops * rng_.range(8, 40)));
                    expect_.heatmap_stops += stops;
                }
            }
        }
    }

    void out_of_stock() {
        // Four alarms, one after the other, so no two are open on one shelf.
        for (int i = 0; i < 4; ++i) {
            // The first three alarms take regions 0 to 2 of the first floor camera. The fourth
            // goes to region 0 of the next one, or of the same camera when there is only one.
            int cam = floor_[(i / 3) % floor_.size()], region = i % 3;
            // Starts are two hours apart plus at most 30 minutes, and an alarm lasts at most an
            // hour, so each ends at least 30 minutes before the next can begin.
            int begin = 10 * 3600 + i * 7200 + rng_.range(0, 1800);
            int end = begin + rng_.range(600, 3600);
            std::string where =
                "\"cam\":" + std::to_string(cam) + ",\"region\":" + std::to_string(region);
            add(begin, "oos", where + ",\"begin\":true");
            add(end, "oos", where + ",\"begin\":false");
            ++expect_.oos_alarms;
            expect_.oos_alarm_sec += end - begin;
        }
    }

    void queue() {
        // Closing time is included, which makes 145 samples: 43200 / 300 + 1.
        for (int t = kOpen; t <= kClose; t += 300) {
            int arrivals = 0;
            for (const Visit& v : visits_)
                arrivals += v.counter && v.counter > t - 300 && v.counter <= t;
            // The visitors who reached the checkout in the five minutes up to t, plus 0 to 2 more.
            int length = arrivals + rng_.range(0, 2);
            // Grows with the queue: a length of 4 gives 140 to 180 seconds, and a length of 6 or
            // more always reaches the limit of 180.
            int checkout = 60 + length * 20 + rng_.range(0, 40);
            add(t, "queue",
                "\"cam\":" + std::to_string(counter_) + ",\"queue\":0,\"length\":" +
                    std::to_string(length) + ",\"checkout_sec\":" + std::to_string(checkout) +
                    ",\"waiting_sec\":" + std::to_string(length * 45) +
                    ",\"max_length\":5,\"max_checkout_sec\":180");
            ++expect_.queue_samples;
            // The limits 5 and 180 repeat max_length and max_checkout_sec from the event above,
            // and reaching a limit already counts. Change both places together.
            expect_.queue_length_alarms += length >= 5;
            expect_.queue_checkout_alarms += checkout >= 180;
        }
    }

    void suspects() {
        for (int i = 0; i < 2; ++i) {
            int cam = floor_[rng_.range(0, static_cast<int>(floor_.size()) - 1)];
            // One alarm between 11:00 and 11:59:59, the other between 16:00 and 16:59:59.
            int t = (11 + i * 5) * 3600 + rng_.range(0, 3599);
            add(t, "suspect",
                "\"cam\":" + std::to_string(cam) + ",\"alarm_type\":" + std::to_string(i + 1));
            ++expect_.suspects;
        }
    }

    // These events have no expected figure of their own, but they do count in the total number of
    // events.
    void system_log() {
        add(8 * 3600 + 50 * 60, "sys_log",
            "\"category\":400,\"event_id\":401,\"login_from\":1,\"ip\":\"10.0.0.2\","
            "\"username\":\"manager\"");
        for (int c = 0; c < cameras_; ++c) {
            add(8 * 3600 + 55 * 60, "sys_log",
                "\"category\":200,\"event_id\":201,\"idx\":" + std::to_string(c) +
                    ",\"ip\":\"10.0.0." + std::to_string(10 + c) + "\"");
        }
        // A pair of events for the exit camera, 95 seconds apart, starting between 15:00 and
        // 15:50. The second repeats the event id that each camera was given at 08:55.
        int blip = 15 * 3600 + rng_.range(0, 3000);
        std::string cam = std::to_string(exit_),
                    ip = "\"10.0.0." + std::to_string(10 + exit_) + "\"";
        add(blip, "sys_log", "\"category\":200,\"event_id\":202,\"idx\":" + cam + ",\"ip\":" + ip);
        add(blip + 95, "sys_log",
            "\"category\":200,\"event_id\":201,\"idx\":" + cam + ",\"ip\":" + ip);
        add(21 * 3600 + 30 * 60, "sys_log",
            "\"category\":400,\"event_id\":402,\"login_from\":1,\"ip\":\"10.0.0.2\","
            "\"username\":\"manager\"");
    }

    static const int TLX_FACE_GROUP_UNKNOWN_ID = 10000;
    static const int TLX_FACE_GROUP_AUTO_ID = 65535;

    Rng rng_;
    int cameras_, traffic_;
    int entrance_, exit_, counter_;
    // Never empty once the constructor is done; the picks from 0 to size - 1 and the modulo in
    // out_of_stock rely on that.
    std::vector<int> floor_;
    std::vector<Face> pool_;
    std::vector<Visit> visits_;
    std::vector<Event> events_;
    Expect expect_;
};

// An empty path or "-" gives the fallback stream, which the caller must not close. Null means the
// file could not be opened and the message is already printed.
FILE* open_output(const std::string& path, FILE* fallback) {
    if (path.empty() || path == "-") return fallback;
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr)
        fprintf(stderr, "tallyra generate: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return f;
}

}  // namespace

// Returns 2 for a wrong command line and 1 when an output cannot be opened or written.
int cmd_generate(const Options& o) {
    if (!o.args.empty()) {
        fprintf(stderr, "tallyra generate: unexpected argument %s\n", o.args[0].c_str());
        return 2;
    }
    std::string date = o.date.empty() ? today_text() : o.date;
    Day day(o);
    day.build();
    std::vector<Event>& ev = day.events();
    // The steps add events kind by kind, so they are put in time order here. The sequence number
    // is unique, so events of the same second have one fixed order as well.
    std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) {
        return a.t != b.t ? a.t < b.t : a.seq < b.seq;
    });
    FILE* out = open_output(o.out, stdout);
    if (out == nullptr) return 1;
    for (const Event& e : ev) {
        fprintf(out, "{\"kind\":\"%s\",\"time\":\"%s %s\",%s}\n", e.kind.c_str(), date.c_str(),
                hms(e.t).c_str(), e.body.c_str());
    }
    // Output is buffered, so a full disk may show only at the flush, and ferror catches failures
    // of the writes before it.
    bool ok = fflush(out) == 0 && !ferror(out);
    // fclose stands first in the expression so that the file is closed even after a failed write.
    if (out != stdout) ok = fclose(out) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "tallyra generate: writing %s failed\n", o.out.c_str());
        return 1;
    }
    // Sent to stderr by default, so that the totals do not mix with the events when stdout is
    // piped into another program.
    FILE* ex = open_output(o.expect, stderr);
    if (ex == nullptr) return 1;
    const Expect& x = day.expect();
    // The casts make the counts match %lld where int64_t is plain long. The sales total comes from
    // money() as text and stands without quotes, so it reads as a JSON number.
    fprintf(ex,
            "{\"date\":\"%s\",\"events\":%zu,\"visitors\":%lld,\"completed_visits\":%lld,"
            "\"stay_min\":%lld,\"shopping_min\":%lld,\"shopping_count\":%lld,"
            "\"sales_total\":%s,\"transactions\":%lld,\"people_in\":%lld,\"people_out\":%lld,"
            "\"human_in\":%lld,\"human_out\":%lld,\"heatmap_stops\":%lld,\"oos_alarms\":%lld,"
            "\"oos_alarm_sec\":%lld,\"queue_samples\":%lld,\"queue_length_alarms\":%lld,"
            "\"queue_checkout_alarms\":%lld,\"suspect_alarms\":%lld}\n",
            date.c_str(), ev.size(), (long long)x.visitors, (long long)x.completed,
            (long long)x.stay_min, (long long)x.shopping_min, (long long)x.shopping_count,
            money(x.sales_cents).c_str(), (long long)x.transactions, (long long)x.people_in,
            (long long)x.people_out, (long long)x.human_in, (long long)x.human_out,
            (long long)x.heatmap_stops, (long long)x.oos_alarms, (long long)x.oos_alarm_sec,
            (long long)x.queue_samples, (long long)x.queue_length_alarms,
            (long long)x.queue_checkout_alarms, (long long)x.suspects);
    if (ex != stderr && fclose(ex) != 0) {
        fprintf(stderr, "tallyra generate: writing %s failed\n", o.expect.c_str());
        return 1;
    }
    return 0;
}

}  // namespace tallyra_cli
