// tallyra config set: writes one retail.ini value the way the engine expects
// it (enciphered where the engine deciphers), replacing the file whole so
// a running engine's change monitor never reads half of it. The value may
// come from a file or standard input, so a password need not stand on the
// command line.
#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

int cmd_config(const Options& o) {
    const std::vector<std::string>& a = o.args;
    if (a.empty() || a[0] != "set") {
        fprintf(stderr, "tallyra config: the only action is set (see tallyra config --help)\n");
        return 2;
    }
    size_t want = o.value_file.empty() ? 4 : 3;
    if (a.size() != want) {
        fprintf(stderr, "tallyra config set: needs SECTION KEY %s\n",
                o.value_file.empty() ? "and a VALUE (or - to read it from standard input)"
                                     : "(the value comes from --value-file)");
        return 2;
    }
    std::string value;
    const std::string source = o.value_file.empty() ? a[3] : o.value_file;
    if (!o.value_file.empty() || a[3] == "-") {
        if (!read_text_file(source, value)) {
            fprintf(stderr, "tallyra config set: cannot read %s\n",
                    source == "-" ? "standard input" : source.c_str());
            return 1;
        }
        // One line: the value ends at the first line break.
        value = value.substr(0, value.find('\n'));
        if (!value.empty() && value.back() == '\r') value.pop_back();
    } else {
        value = a[3];
    }
    std::string ini = o.app_dir + "/retail.ini";
    use_app_log(o);
    int32_t rc = tlx_config_set(ini.c_str(), a[1].c_str(), a[2].c_str(), value.c_str());
    if (rc == TLX_ERR_INVALID_ARG) {
        fprintf(stderr,
                "tallyra config set: [%s] %s is not a retail.ini key the engine reads, or the "
                "value is not one it takes (docs/config.md lists the keys, types and ranges)\n",
                a[1].c_str(), a[2].c_str());
        return 1;
    }
    if (rc != TLX_OK) {
        fprintf(stderr, "tallyra config set: cannot write %s\n", ini.c_str());
        return 1;
    }
    printf("[%s] %s set in %s\n", a[1].c_str(), a[2].c_str(), ini.c_str());
    return 0;
}

}  // namespace tallyra_cli
