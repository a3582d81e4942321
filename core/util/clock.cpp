// The system clock setter. The slave takes its master's time through here;
// the clock is really set only when TLX_ALLOW_SET_CLOCK=1, otherwise the time
// it would have set is logged. Tests replace the setter to watch the calls.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <ctime>
#include <mutex>

#include "core/util/util.h"

namespace tlx {

namespace {

std::mutex& setter_mu() {
    static auto* m = new std::mutex;
    return *m;
}

ClockSetter& setter() {
    static auto* s = new ClockSetter;
    return *s;
}

bool platform_set_clock(int64_t utc_seconds) {
    const char* allow = getenv("TLX_ALLOW_SET_CLOCK");
    if (allow == nullptr || strcmp(allow, "1") != 0) {
        log("set_system_clock: clock setting not allowed (TLX_ALLOW_SET_CLOCK), would set %lld",
            static_cast<long long>(utc_seconds));
        return false;
    }
    struct timespec ts = {static_cast<time_t>(utc_seconds), 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        log("set_system_clock: the system refused to set the clock to %lld. errno(%d)",
            static_cast<long long>(utc_seconds), errno);
        return false;
    }
    log("set_system_clock: clock set to %lld", static_cast<long long>(utc_seconds));
    return true;
}

}  // namespace

bool set_system_clock(int64_t utc_seconds) {
    {
        std::lock_guard<std::mutex> lock(setter_mu());
        if (setter()) return setter()(utc_seconds);
    }
    return platform_set_clock(utc_seconds);
}

void set_clock_setter(ClockSetter s) {
    std::lock_guard<std::mutex> lock(setter_mu());
    setter() = std::move(s);
}

}  // namespace tlx
