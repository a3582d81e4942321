// Scratch folders and files of the fuzz harnesses.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_scratch {

// A new folder for this process under $TMPDIR (a RAM disk speeds the runs
// up), or /tmp; aborts when it cannot be made.
inline std::string make_dir(const char* name) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/tallyra-fuzz-" + name + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) abort();
    return tmpl;
}

inline void remove_dir(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

inline void write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace fuzz_scratch
