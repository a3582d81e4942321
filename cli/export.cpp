// tallyra export: one pass copying the engine's figures into PostgreSQL;
// and the continuous export that tallyra run --export-to keeps going.
#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

uint32_t export_flags(const Options& o) {
    return o.with_face_log ? TLX_EXPORT_FACE_LOG : 0u;
}

}  // namespace

int cmd_export(const Options& o) {
    if (!o.args.empty()) {
        fprintf(stderr, "tallyra export: unexpected argument %s\n", o.args[0].c_str());
        return 2;
    }
    if (o.untrack) {
        if (!o.export_to.empty()) {
            fprintf(stderr, "tallyra export: --untrack and --to exclude each other\n");
            return 2;
        }
        setenv("TLX_APP_DIR", o.app_dir.c_str(), 1);
        use_app_log(o);
        int32_t rc = tlx_export_untrack(o.db.c_str());
        if (rc != TLX_OK) {
            fprintf(stderr, "tallyra export: cannot remove change tracking from %s (%s)\n",
                    o.db.c_str(), status_text(rc).c_str());
            return 1;
        }
        printf("export: change tracking removed from %s\n", o.db.c_str());
        return 0;
    }
    if (o.export_to.empty()) {
        fprintf(stderr, "tallyra export: --to postgresql://... is required\n");
        return 2;
    }
    // The engine is not opened: the pass reads the database file beside a
    // running engine, and the settings of retail.ini in the directory.
    setenv("TLX_APP_DIR", o.app_dir.c_str(), 1);
    use_app_log(o);
    TlxExportCounts c{};
    int32_t rc = tlx_export_pass(o.db.c_str(), o.export_to.c_str(), export_flags(o), &c);
    if (rc != TLX_OK) {
        fprintf(stderr, "tallyra export: the pass failed (%s); a new pass catches up\n",
                status_text(rc).c_str());
        return 1;
    }
    printf("export: %lld tables up to date, %lld copied whole, %lld rows sent\n",
           static_cast<long long>(c.tables), static_cast<long long>(c.full_tables),
           static_cast<long long>(c.rows));
    return 0;
}

bool start_run_export(const Options& o) {
    if (o.export_to.empty()) return true;
    int32_t rc =
        tlx_export_start(o.db.c_str(), o.export_to.c_str(), o.export_every, export_flags(o));
    if (rc != TLX_OK) {
        fprintf(stderr, "tallyra run: cannot start the export (%s)\n", status_text(rc).c_str());
        return false;
    }
    printf("%s run: exporting every %d s\n", local_time_now().c_str(), o.export_every);
    return true;
}

void stop_run_export(const Options& o) {
    if (!o.export_to.empty()) tlx_export_stop();
}

}  // namespace tallyra_cli
