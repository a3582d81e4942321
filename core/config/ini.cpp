// SimpleIni wrapper. Debian's header needs SI_IMPLEMENTATION and SI_NO_CONVERSION on a
// plain include; it is confined to this file.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include "core/config/ini.h"

#include <SimpleIni.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/util/util.h"

namespace tlx {

// Keeps one parsed ini document in memory and offers it as strings and 32-bit integers. Loading
// replaces the whole document, setters change only the copy in memory, and save() writes it out.
// Nothing here locks, so an object shared between threads needs a lock from its user.
struct IniFile::Impl {
    // The flags mean no UTF-8, repeated keys kept, and no multi-line values. get_all() depends on
    // the second one.
    CSimpleIniA ini{false, true, false};
};

IniFile::IniFile() : impl_(new Impl) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
IniFile::~IniFile() = default;

bool IniFile::load(const std::string& path) {
    impl_->ini.Reset();
    // The bytes come from the one file reader, which refuses anything but a
    // regular file without blocking (SimpleIni's own reader would wait on a
    // FIFO for good, and takes a folder's length as 2^63 bytes).
    std::string bytes;
    if (!read_regular_file(path, &bytes)) return false;
    return impl_->ini.LoadData(bytes.data(), bytes.size()) >= 0;
}

bool IniFile::save(const std::string& path) {
    return impl_->ini.SaveFile(path.c_str(), false) >= 0;
}

std::string IniFile::text() const {
    std::string out;
    impl_->ini.SetSpaces(false);
    impl_->ini.Save(out, false);
    impl_->ini.SetSpaces(true);
    return out;
}

void IniFile::clear() {
    impl_->ini.Reset();
}

bool IniFile::has_section(const char* section) const {
    // The size is -1 for a missing section and 0 for an empty one, which therefore exists.
    return impl_->ini.GetSectionSize(section) >= 0;
}

std::vector<std::string> IniFile::sections() const {
    CSimpleIniA::TNamesDepend names;
    impl_->ini.GetAllSections(names);
    // The library returns names in its own sorted order; this restores the file's order.
    names.sort(CSimpleIniA::Entry::LoadOrder());
    std::vector<std::string> out;
    for (const auto& n : names) out.emplace_back(n.pItem);
    return out;
}

bool IniFile::has_key(const char* section, const char* key) const {
    return impl_->ini.GetValue(section, key, nullptr) != nullptr;
}

std::string IniFile::get(const char* section, const char* key, const std::string& def) const {
    const char* v = impl_->ini.GetValue(section, key, nullptr);
    return v ? std::string(v) : def;
}

int32_t IniFile::parse_int(const char* text, int32_t def) {
    if (text == nullptr || *text == '\0' || strlen(text) > 63) return def;
    char* end = nullptr;
    errno = 0;
    long long v;
    const char* digits = text;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // "0x1F" gives 31. A leading 0 alone does not mean octal: "010" gives 10.
        digits = text + 2;
        base = 16;
    }
    v = strtoll(digits, &end, base);
    // No digits at all ("0x", "-") is not a number either.
    if (end == digits || *end != '\0') return def;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t IniFile::get_int(const char* section, const char* key, int32_t def) const {
    return parse_int(impl_->ini.GetValue(section, key, nullptr), def);
}

std::vector<std::string> IniFile::get_all(const char* section, const char* key) const {
    CSimpleIniA::TNamesDepend values;
    std::vector<std::string> out;
    if (!impl_->ini.GetAllValues(section, key, values)) return out;
    values.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& v : values) out.emplace_back(v.pItem);
    return out;
}

void IniFile::set(const char* section, const char* key, const std::string& value) {
    // The final true replaces existing values; otherwise a repeated key would gain another entry.
    impl_->ini.SetValue(section, key, value.c_str(), nullptr, true);
}

void IniFile::set_int(const char* section, const char* key, int32_t value) {
    set(section, key, std::to_string(value));
}

namespace {

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<IniLine> scan_ini_lines(const std::string& text) {
    std::vector<IniLine> out;
    std::string section;
    size_t pos = 0;
    int32_t number = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string raw = text.substr(pos, nl - pos);
        pos = nl + 1;
        IniLine l;
        l.number = ++number;
        std::string t = trimmed(raw);
        if (number == 1 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) t = trimmed(t.substr(3));
        if (t.empty()) {
            l.kind = IniLine::blank_line;
        } else if (t[0] == ';' || t[0] == '#') {
            l.kind = IniLine::comment_line;
        } else if (t[0] == '[') {
            size_t close = t.find(']');
            l.kind = close == std::string::npos ? IniLine::unclosed_line : IniLine::section_line;
            section =
                trimmed(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        } else if (t.find('=') != std::string::npos) {
            l.kind = IniLine::entry_line;
            size_t eq = t.find('=');
            l.key = trimmed(t.substr(0, eq));
            l.value = trimmed(t.substr(eq + 1));
        } else {
            l.kind = IniLine::junk_line;
        }
        l.section = section;
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace tlx
