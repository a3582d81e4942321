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

struct IniFile::Impl {
    CSimpleIniA ini{false, true, false};
};

IniFile::IniFile() : impl_(new Impl) {}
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

void IniFile::clear() {
    impl_->ini.Reset();
}

bool IniFile::has_section(const char* section) const {
    return impl_->ini.GetSectionSize(section) >= 0;
}

std::vector<std::string> IniFile::sections() const {
    CSimpleIniA::TNamesDepend names;
    impl_->ini.GetAllSections(names);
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
    impl_->ini.SetValue(section, key, value.c_str(), nullptr, true);
}

void IniFile::set_int(const char* section, const char* key, int32_t value) {
    set(section, key, std::to_string(value));
}

}  // namespace tlx
