/*
 * Decides where the console listens, which requests it accepts and which image file a request can
 * name. The listen text is checked first; its host and the port really bound then make a Guard,
 * whose checks return an empty string to accept and a message to refuse. ImageDir turns a bare
 * file name into a real path below its root, and its listing goes through the same Resolve, so it
 * offers no name that Resolve refused. Bad settings and bad names are thrown as failures instead.
 */
#include "security.h"

#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "station/failure.h"
#include "station/outcome.h"

namespace serve {
namespace {

station::Failure BadListen(const std::string& text, const std::string& why) {
    return station::Refusal("usage", "--listen " + text + ": " + why);
}

// The length limit comes before std::stol, so the conversion cannot overflow. "0" passes and "080"
// does not; "70000" is converted but fails against a max of 65535, so value counts only when the
// result is true.
bool DecimalWithoutLeadingZero(const std::string& text, long max, long& value) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    value = std::stol(text);
    return value <= max;
}

// The first three parts end at a dot and the fourth at the end of the text. "1.2.3.4.5" therefore
// fails, because its fourth part is "4.5", and "1..2.3" fails on an empty part.
bool DottedQuad(const std::string& text) {
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos) return false;
        long value = 0;
        if (!DecimalWithoutLeadingZero(text.substr(start, end - start), 255, value)) return false;
        start = end + 1;
    }
    return start == text.size() + 1;
}

// Follows links; empty when the path cannot be resolved, for example because it does not exist.
// realpath allocates the result with malloc, hence the free.
std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

// Returns the raw digest bytes, not hex; they can include NUL, so the length is given explicitly.
std::string Sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

ListenAddress ParseListen(const std::string& text) {
    // The last colon separates the port, so "::1:80" gives the host "::1", which is refused
    // further down.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw BadListen(text, "ADDR:PORT wanted");
    ListenAddress listen;
    listen.host = text.substr(0, colon);
    long port = 0;
    if (!DecimalWithoutLeadingZero(text.substr(colon + 1), 65535, port))
        throw BadListen(text, "the port is 0 to 65535, decimal");
    listen.port = static_cast<int>(port);
    if (listen.host != "localhost" && !DottedQuad(listen.host))
        throw BadListen(text,
                        "the address is a dotted IPv4 address (no leading zeros) or "
                        "localhost");
    return listen;
}

bool NeedsToken(const ListenAddress& listen) {
    return listen.host != "127.0.0.1" && listen.host != "localhost";
}

std::string NewToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw station::Refusal("software", "no random bytes for the access token");
    static const char kDigits[] = "0123456789abcdef";
    std::string token;
    // High half first: the byte 0xA7 becomes "a7".
    for (unsigned char byte : bytes) token += {kDigits[byte >> 4], kDigits[byte & 15]};
    return token;
}

Guard::Guard(const ListenAddress& listen, int port, std::string token) : m_token(std::move(token)) {
    std::vector<std::string> names{listen.host};
    if (listen.host == "127.0.0.1") names.push_back("localhost");
    if (listen.host == "localhost") names.push_back("127.0.0.1");
    const std::string suffix = ":" + std::to_string(port);
    for (const std::string& name : names) m_hosts.push_back(name + suffix);
    // Browsers leave out the default port of http.
    if (port == 80)
        for (const std::string& name : names) m_hosts.push_back(name);
}

// An exact match, case included, so a missing Host header is refused as well.
std::string Guard::CheckHost(const std::string& host) const {
    if (std::find(m_hosts.begin(), m_hosts.end(), host) != m_hosts.end()) return "";
    return "the Host header '" + host + "' is not this console's (" + m_hosts.front() + ")";
}

// Only the http scheme matches; "null", which browsers send for opaque origins, is refused.
std::string Guard::CheckOrigin(const std::string& origin) const {
    if (origin.empty()) return "";
    for (const std::string& host : m_hosts)
        if (origin == "http://" + host) return "";
    return "the request comes from the page of another site (Origin '" + origin + "')";
}

std::string Guard::CheckToken(const std::string& given) const {
    if (m_token.empty()) return "";
    if (given.empty()) return "this console wants its access token (header X-Telvaro-Token)";
    // Digests of equal length, compared in constant time: neither content nor length leaks.
    const std::string a = Sha256(given), b = Sha256(m_token);
    if (CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0) return "";
    return "the access token is wrong";
}

std::string Guard::Url() const { return "http://" + m_hosts.front() + "/"; }

ImageDir::ImageDir(const std::string& path) {
    if (path.empty()) return;
    // Resolved once here so that Resolve compares two real paths.
    m_root = RealPath(path);
    struct stat st {};
    if (m_root.empty() || stat(m_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw station::Refusal("noImageDir", "--image-dir " + path + ": not a directory");
}

std::string ImageDir::Resolve(const std::string& name) const {
    if (!Given())
        throw station::Refusal("noImageDir", "no --image-dir was given: upload the image instead");
    // As unsigned char, the bytes of UTF-8 names stay above 0x20 and are not taken for control
    // characters.
    const bool control = std::any_of(name.begin(), name.end(),
                                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    if (name.empty() || name.size() > NAME_MAX || name[0] == '.' ||
        name.find('/') != std::string::npos || name.find("..") != std::string::npos || control)
        throw station::Refusal("badImageName",
                               "'" + name +
                                   "' is not a file name of the image directory (no '/', "
                                   "'..', leading '.' or control characters)");
    const std::string path = m_root + "/" + name;
    const std::string real = RealPath(path);
    if (real.empty())
        throw station::Refusal("noImage", name + ": no such file in the image directory");
    // The slash belongs to the comparison: with the root /srv/img, a link to /srv/img2/a would
    // otherwise pass.
    if (real.compare(0, m_root.size() + 1, m_root + "/") != 0)
        throw station::Refusal("outsideImageDir", name + ": leads outside the image directory");
    return real;
}

std::vector<std::string> ImageDir::List() const {
    std::vector<std::string> names;
    if (!Given()) return names;
    std::error_code error;
    // If the directory cannot be opened, error is set and the loop has no entries, so the list is
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator(m_root, error)) {
        const std::string name = entry.path().filename().string();
        struct stat st {};
        try {
            // A link is judged by its target but listed under its own name; directories are left
            // out.
            if (stat(Resolve(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
        } catch (const station::Failure&) {
            // Not offered: hidden, oddly named or leading out of the directory.
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace serve
