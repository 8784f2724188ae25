// INI-file profile store: read on every call, rewritten whole through a temporary
// file that replaces the old one, so the file is always either the old or the new one.
// The file access itself is per platform (ini_file.h).
#include <vtx/platform/ini_profile_store.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "ini_file.h"

namespace platform {
namespace {

std::string Trim(const std::string& s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The file's lines without their line ends; a missing file has none. False when the
// file exists but cannot be read.
bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
    lines->clear();
    std::string text;
    if (!ReadIniText(path, &text)) return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
        start = end + 1;
    }
    return true;
}

bool SectionOf(const std::string& line, std::string* name) {
    std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    *name = Trim(t.substr(1, t.size() - 2));
    return true;
}

bool EntryOf(const std::string& line, std::string* key, std::string* value) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    return true;
}

// Where an entry is, or where it would go.
struct Place {
    bool section = false;  // the section exists
    size_t insertAt = 0;   // after the section's last non-blank line
    long entry = -1;       // line of the entry, -1 when missing
    std::string key;       // the entry's name as the file spells it
    std::string value;
};

Place Locate(const std::vector<std::string>& lines, const std::string& section,
             const std::string& entry) {
    Place place;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name, key, value;
        if (SectionOf(lines[i], &name)) {
            if (inside) break;  // the first section of that name is the one used
            inside = EqualNoCase(name, section);
            if (inside) {
                place.section = true;
                place.insertAt = i + 1;
            }
            continue;
        }
        if (!inside) continue;
        if (!Trim(lines[i]).empty()) place.insertAt = i + 1;
        if (place.entry < 0 && EntryOf(lines[i], &key, &value) && EqualNoCase(key, entry)) {
            place.entry = static_cast<long>(i);
            place.key = key;
            place.value = value;
        }
    }
    return place;
}

}  // namespace

int IniProfileStore::GetInt(const std::string& section, const std::string& entry,
                            int defaultValue) {
    std::vector<std::string> lines;
    if (!ReadLines(m_path, &lines)) return defaultValue;
    Place place = Locate(lines, section, entry);
    if (place.entry < 0 || place.value.empty()) return defaultValue;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(place.value.c_str(), &end, 10);
    if (end == place.value.c_str() || *end != '\0' || errno == ERANGE || value < INT_MIN ||
        value > INT_MAX)
        return defaultValue;
    return static_cast<int>(value);
}

bool IniProfileStore::WriteInt(const std::string& section, const std::string& entry, int value) {
    std::vector<std::string> lines;
    if (!ReadLines(m_path, &lines)) return false;
    Place place = Locate(lines, section, entry);
    const std::string text = std::to_string(value);
    if (place.entry >= 0) {
        lines[static_cast<size_t>(place.entry)] = place.key + "=" + text;
    } else if (place.section) {
        lines.insert(lines.begin() + static_cast<long>(place.insertAt), entry + "=" + text);
    } else {
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back(std::string());
        lines.push_back("[" + section + "]");
        lines.push_back(entry + "=" + text);
    }
    std::string file;
    for (const std::string& line : lines) file += line + '\n';
    return ReplaceIniFile(m_path, file);
}

}  // namespace platform
