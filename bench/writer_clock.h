// The engine writer thread's processor time, for benchmarks that set what a
// change costs each record on the writer's path apart from the disk's waits
// and the machine's other work.
#pragma once

#include <pthread.h>
#include <time.h>

#include "core/engine/engine.h"

namespace bench {

// Seconds of processor time the open engine's writer thread has used, or a
// negative value when there is no writer or its clock cannot be read.
inline double writer_cpu_seconds() {
    tlx::EngineState& e = tlx::engine();
    clockid_t id;
    timespec t{};
    if (!e.writer || pthread_getcpuclockid(e.writer->native_handle(), &id) != 0 ||
        clock_gettime(id, &t) != 0)
        return -1;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace bench
