// Build-time tool: executes a template's SQL into a fresh database file and
// writes the file's bytes as a C++ array, so the library carries the template.
//   tlx_mktemplate <sql file> <db file> <out.cpp> <symbol>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s SQL DB OUT.cpp SYMBOL\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream sql;
    sql << in.rdbuf();
    std::remove(argv[2]);
    std::remove((std::string(argv[2]) + "-wal").c_str());
    std::remove((std::string(argv[2]) + "-shm").c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[2], &db) != SQLITE_OK) {
        fprintf(stderr, "cannot create %s\n", argv[2]);
        return 1;
    }
    char* err = nullptr;
    if (sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "template SQL failed: %s\n", err ? err : "?");
        return 1;
    }
    sqlite3_close(db);  // the last close folds the write-ahead log into the file

    std::ifstream dbf(argv[2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(dbf)), std::istreambuf_iterator<char>());
    FILE* out = fopen(argv[3], "w");
    if (!out) return 1;
    fprintf(out, "// Generated from %s. Do not edit.\n#include <cstddef>\n", argv[1]);
    fprintf(out, "extern const unsigned char %s[];\nextern const size_t %s_size;\n", argv[4],
            argv[4]);
    fprintf(out, "const unsigned char %s[] = {\n", argv[4]);
    for (size_t i = 0; i < bytes.size(); ++i) {
        fprintf(out, "%u,%s", static_cast<unsigned char>(bytes[i]), (i % 32 == 31) ? "\n" : "");
    }
    fprintf(out, "};\nconst size_t %s_size = %zu;\n", argv[4], bytes.size());
    return fclose(out) == 0 ? 0 : 1;
}
