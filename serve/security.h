// The console's guards: where it listens and who may ask it (Host, Origin, token), and
// the one way a request reaches the file system, a file name inside --image-dir.
#pragma once

#include <string>
#include <vector>

namespace serve {

// --listen ADDR:PORT: a dotted IPv4 address (no leading zeros) or "localhost".
struct ListenAddress {
    std::string host;
    int port = 0;  // 0: any free port
};
// Throws station::Failure (EX_USAGE) naming what is wrong.
ListenAddress ParseListen(const std::string& text);
// Only 127.0.0.1 and localhost listen without a token.
bool NeedsToken(const ListenAddress& listen);
// 32 hex digits from the system's random source.
std::string NewToken();

class Guard {
public:
    // port: the one bound; token: "" when none is required.
    Guard(const ListenAddress& listen, int port, std::string token);

    // "" when the Host header names this server; else the refusal's message.
    std::string CheckHost(const std::string& host) const;
    // "" when origin is absent or this server's own; else the refusal's message.
    std::string CheckOrigin(const std::string& origin) const;
    // "" when no token is required or the header's token is the right one (compared
    // in constant time); else the refusal's message.
    std::string CheckToken(const std::string& given) const;
    bool TokenRequired() const { return !m_token.empty(); }
    // http://ADDR:PORT/
    std::string Url() const;

private:
    std::vector<std::string> m_hosts;  // the Host values of this server
    std::string m_token;
};

// The image directory, as its real path (throws station::Failure when it is not a
// directory), and the files in it.
class ImageDir {
public:
    explicit ImageDir(const std::string& path);  // "" : none
    bool Given() const { return !m_root.empty(); }
    // The path of file `name` inside the directory. Throws station::Failure: kind
    // "noImageDir" without --image-dir, "badImageName" for a name that is empty, has a
    // '/', "..", a leading '.' or a control character, "outsideImageDir" when the file
    // is (by a link) outside the directory, "noImage" when it does not exist.
    std::string Resolve(const std::string& name) const;
    // The regular files inside, by name.
    std::vector<std::string> List() const;

private:
    std::string m_root;
};

}  // namespace serve
