// The configuration key table: the loader reads every key through it and no
// key outside it, docs/config.md carries its rendering, its lookups follow
// the reader's section and key matching, and a value set with
// tlx_config_set is what the loader reads back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/config/keys.h"
#include "core/engine/engine.h"
#include "support/child.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::path;
using tlx_test::write_file;

namespace {

// Keeps the services a load would start out of the test.
struct NoServices {
    tlx::EngineHooks saved = tlx::engine().hooks;
    NoServices() { tlx::engine().hooks = tlx::EngineHooks(); }
    ~NoServices() { tlx::engine().hooks = saved; }
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
    return out;
}

}  // namespace

// A load of all three files, each section present, reads only keys of the
// table, and every key the table gives the loader is read.
TEST(ConfigKeys, TheLoaderReadsExactlyTheTablesKeys) {
    NoServices quiet;
    write_file("TallyraData.ini", "[CAM-01]\nmask_time_sec=10\n[FILTER]\nmax_stay_time_hour=4\n");
    write_file("retail.ini",
               "[GENERAL]\ndevice_id=shop\n[CAM01]\ncam_name=Door\n"
               "[PEOPLE_COUNTER]\ncount=1\n[PEOPLE_COUNTER-01]\ntype=99\nhid=7\nname=QQ==\n"
               "virtual_source=1,2\n[MASTER-CONN]\nusername=\npassword=\n");
    write_file("ffc.ini", "[auto_enroll]\nstore=1\ngroup=4\nlife=60\n");
    std::vector<std::string> reads;
    tlx::record_key_reads(&reads);
    tlx::tlx_load_config_ini();
    tlx::record_key_reads(nullptr);
    ASSERT_FALSE(reads.empty());
    std::set<const tlx::ConfigKey*> used;
    for (const std::string& r : reads) {
        std::vector<std::string> p = split(r, '|');
        ASSERT_EQ(p.size(), 3u) << r;
        const tlx::ConfigKey* k = tlx::find_config_key(p[0], p[1], p[2]);
        EXPECT_NE(k, nullptr) << "read outside the table: " << r;
        used.insert(k);
    }
    for (const tlx::ConfigKey& k : tlx::config_keys()) {
        if (std::string(k.reader).find("loader") == std::string::npos) continue;
        EXPECT_TRUE(used.count(&k))
            << "never read by the loader: " << k.file << " [" << k.section << "] " << k.key;
    }
}

// The reference in docs/config.md is the table's own rendering;
// TLX_UPDATE_DOCS=1 writes it there.
TEST(ConfigKeys, TheReferencePageShowsTheTable) {
    const std::string doc = std::string(TLX_DOCS_DIR) + "/config.md";
    std::ifstream in(doc);
    ASSERT_TRUE(in) << doc;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string begin = "<!-- key table: made from core/config/keys.cpp -->\n",
                      end = "<!-- end of the key table -->";
    size_t a = text.find(begin), b = text.find(end);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    std::string want = "\n" + tlx::config_keys_markdown() + "\n";
    std::string have = text.substr(a + begin.size(), b - a - begin.size());
    if (have != want && getenv("TLX_UPDATE_DOCS")) {
        text.replace(a + begin.size(), b - a - begin.size(), want);
        std::ofstream(doc) << text;
        return;
    }
    EXPECT_EQ(have, want) << "run this test with TLX_UPDATE_DOCS=1 to write the table";
}

TEST(ConfigKeys, LookupsMatchSectionsAsTheReaderDoes) {
    struct Case {
        const char* file;
        const char* section;
        const char* key;
        bool found;
    };
    const Case cases[] = {
        {"retail.ini", "GENERAL", "device_id", true},
        {"retail.ini", "general", "DEVICE_ID", true},  // names are case-blind
        {"retail.ini", "CAM05", "cam_name", true},
        {"retail.ini", "CAM5", "cam_name", false},   // two digits
        {"retail.ini", "CAM33", "cam_name", false},  // beyond the slots
        {"retail.ini", "CAM17", "reg_fd_enable", false},
        {"retail.ini", "CAM64", "orvo_signage", true},
        {"retail.ini", "GROUP-31", "counting_exclude", true},
        {"retail.ini", "GROUP-32", "counting_exclude", false},
        {"retail.ini", "GROUP-65535", "counting_exclude", true},
        {"retail.ini", "PEOPLE_COUNTER-120", "hid", true},
        {"TallyraData.ini", "WEEKDAY-6", "end_time", true},
        {"TallyraData.ini", "WEEKDAY-7", "end_time", false},
        {"TallyraData.ini", "GENERAL", "device_id", false},  // another file's key
        {"ffc.ini", "auto_enroll", "life", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tlx::find_config_key(c.file, c.section, c.key) != nullptr, c.found)
            << c.file << " [" << c.section << "] " << c.key;
    EXPECT_EQ(tlx::nearest_config_name("retail.ini", "GENERAL", "dispaly_face"), "display_face");
    EXPECT_EQ(tlx::nearest_config_name("retail.ini", "", "MASTER_CONN"), "MASTER-CONN");
    EXPECT_EQ(tlx::nearest_config_name("retail.ini", "", "SIGANGE-04"), "SIGNAGE-04");
    EXPECT_EQ(tlx::nearest_config_name("retail.ini", "GENERAL", "colour"), "");
}

// What tlx_config_set writes is what the loader takes: protected values
// come back deciphered, integers as numbers; refusals change nothing.
TEST(ConfigKeys, SetValuesAreWhatTheLoaderReads) {
    NoServices quiet;
    write_file("retail.ini", "; the shop\n[GENERAL]\ndevice_id=shop-7\n");
    const std::string ini = path("retail.ini");
    EXPECT_EQ(tlx_config_set(ini.c_str(), "MASTER-CONN", "password", "pa=ss;word"), TLX_OK);
    EXPECT_EQ(tlx_config_set(ini.c_str(), "MASTER-CONN", "username", "shops"), TLX_OK);
    EXPECT_EQ(tlx_config_set(ini.c_str(), "master-conn", "type", "1"), TLX_OK);
    EXPECT_EQ(tlx_config_set(ini.c_str(), "MASTER-CONN", "port", "0x1416"), TLX_OK);
    const std::string before = tlx_test::read_all(ini);
    EXPECT_EQ(before.find("pa=ss"), std::string::npos);
    EXPECT_NE(before.find("; the shop"), std::string::npos);
    for (auto args : std::vector<std::vector<const char*>>{{"MASTER-CONN", "port", "70000"},
                                                           {"MASTER-CONN", "port", "12ab"},
                                                           {"MASTER-CONN", "pass", "x"},
                                                           {"MASTERCONN", "port", "1"}})
        EXPECT_EQ(tlx_config_set(ini.c_str(), args[0], args[1], args[2]), TLX_ERR_INVALID_ARG)
            << args[1];
    EXPECT_EQ(tlx_config_set(nullptr, "GENERAL", "device_id", "x"), TLX_ERR_INVALID_ARG);
    EXPECT_EQ(tlx_config_set(path("no/such/dir/retail.ini").c_str(), "GENERAL", "device_id", "x"),
              TLX_ERR_FAILED);
    EXPECT_EQ(tlx_test::read_all(ini), before);
    tlx::tlx_load_config_ini();
    std::shared_ptr<const tlx::Config> cfg = tlx::config();
    EXPECT_EQ(cfg->master.password, "pa=ss;word");
    EXPECT_EQ(cfg->master.username, "shops");
    EXPECT_EQ(cfg->master.type, 1);
    EXPECT_EQ(cfg->master.port, 5142);
    EXPECT_EQ(cfg->device_id, "shop-7");
}
