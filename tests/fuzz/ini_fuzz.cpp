// libFuzzer harness for tlx_check_ini and the configuration loader on a
// caller-supplied retail.ini (and backup), without an open engine. Built and
// run like api_fuzz.cpp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/config/config.h"
#include "core/config/ini.h"
#include "scratch.h"
#include "tallyra.h"

namespace {

// Set once by setup() and shared by every later input, so a file left here by one input stays on
// disk for the next unless it is unlinked or overwritten.
std::string g_dir;

void write_file(const std::string& path, const uint8_t* d, size_t n) {
    fuzz_scratch::write_file(path, d, n);
}

// The environment is set before the first library call. g_dir exists before this handler is
// registered, so at exit the handler runs before the string is destroyed.
void setup() {
    g_dir = fuzz_scratch::make_dir("ini");
    setenv("TLX_APP_DIR", g_dir.c_str(), 1);
    setenv("TLX_LOG", "none", 1);
    if (chdir(g_dir.c_str()) != 0) abort();
    atexit([] { fuzz_scratch::remove_dir(g_dir); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    // The first two adjacent zero bytes divide ini from backup: for A B 0 0 C, split is 2 and the
    // backup is the one byte at 4. With no such pair, split stays at size.
    size_t split = size;
    for (size_t i = 0; i + 1 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0) {
            split = i;
            break;
        }
    std::string ini = g_dir + "/retail.ini";
    std::string bak = ini + ".bak";
    unlink(bak.c_str());
    unlink((ini + ".badfile").c_str());
    write_file(ini, data, split);
    // split < size proves both zero bytes exist, so the subtraction cannot wrap.
    if (split < size && (mode & 1)) write_file(bak, data + split + 2, size - split - 2);
    tlx_check_ini();
    // Puts the input back, whatever the check left at this path.
    write_file(ini, data, split);
    if (mode & 2) write_file(g_dir + "/TallyraData.ini", data, split);
    tlx::tlx_load_config_ini();
    tlx::IniFile f;
    if (f.load(ini)) {
        for (const std::string& s : f.sections()) {
            (void)f.get(s.c_str(), "device_id", "x");
            (void)f.get_int(s.c_str(), "count", 7);
            (void)f.get_all(s.c_str(), "hid");
        }
        f.set("GENERAL", "k",
              std::string(reinterpret_cast<const char*>(data), split < 64 ? split : 64));
        f.set_int("PEOPLE_COUNTER-01", "hid", mode);
        f.save(g_dir + "/out.ini");
        tlx::IniFile g;
        g.load(g_dir + "/out.ini");
    }
    // Otherwise a later input with bit 2 clear would still find it.
    unlink((g_dir + "/TallyraData.ini").c_str());
    return 0;
}
