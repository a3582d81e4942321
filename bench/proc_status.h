// A field of this process's /proc/self/status in KiB (VmRSS, VmHWM, ...),
// for benchmarks that report memory.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace bench {

inline long status_kib(const char* key) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long v = 0;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0) v = atol(line + n + 1);
    fclose(f);
    return v;
}

}  // namespace bench
