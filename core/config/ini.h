// The one ini reader and writer: SimpleIni in ANSI mode with case-insensitive
// section and key names, integers read as the engine's 32-bit reader does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tlx {

// One line of an ini file as the checks see it, with its 1-based number.
struct IniLine {
    enum Kind {
        blank_line,
        comment_line,
        section_line,
        unclosed_line,
        entry_line,
        junk_line
    } kind = blank_line;
    int32_t number = 0;
    std::string section;     // the section it stands in (its own name for a section line)
    std::string key, value;  // entry lines, trimmed
};
// Splits an ini text into lines the way the reader understands them.
std::vector<IniLine> scan_ini_lines(const std::string& text);

class IniFile {
  public:
    IniFile();
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    bool load(const std::string& path);
    bool save(const std::string& path);
    // The file's text as save would write it, each entry as key=value.
    std::string text() const;
    void clear();
    bool has_section(const char* section) const;
    // Section names as spelled in the file, in file order.
    std::vector<std::string> sections() const;
    bool has_key(const char* section, const char* key) const;
    std::string get(const char* section, const char* key, const std::string& def) const;
    // Empty text gives the default; "0x"/"0X" reads hexadecimal; trailing
    // non-digits or more than 63 characters give the default; the result is
    // clamped to 32 bits as a 32-bit strtol would.
    int32_t get_int(const char* section, const char* key, int32_t def) const;
    // Every value of a key that occurs several times, in file order.
    std::vector<std::string> get_all(const char* section, const char* key) const;
    void set(const char* section, const char* key, const std::string& value);
    void set_int(const char* section, const char* key, int32_t value);

    static int32_t parse_int(const char* text, int32_t def);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tlx
