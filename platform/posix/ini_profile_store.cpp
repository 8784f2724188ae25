// INI-file profile store: read on every call, rewritten whole through a temporary
// file and rename, so the file is always either the old or the new one.
#include "platform/ini_profile_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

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
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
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

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes the lines to a temporary file beside path, flushes it to disk and renames
// it over path.
bool ReplaceFile(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) return false;
    struct stat old {};
    mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

// The file a write through path must replace: path itself, or the file at the end of
// the chain of symbolic links it names (which need not exist yet), so that renaming
// over it keeps the links. Empty when the chain does not end (ELOOP) or a link
// cannot be read.
std::string ResolveLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops <= 40; ++hops) {  // the kernel's own limit on a chain
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(current.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<size_t>(n) >= text.size()) return std::string();
        std::string target(text.data(), static_cast<size_t>(n));
        if (target[0] != '/') {
            // Relative to the directory that holds the link.
            size_t slash = current.rfind('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = target;
    }
    errno = ELOOP;
    return std::string();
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
    const std::string target = ResolveLinks(m_path);
    if (target.empty()) return false;
    return ReplaceFile(target, lines);
}

}  // namespace platform
