// Baseline for the upload throughput benchmark: the least a client must do to upload a
// file to the receiver (one message, one reply), with no digest, output or checks. The
// file is read through the same 64 KiB buffer as vtxload's, so only the exchange differs.
// Usage: bench_stopwait ADDRESS FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool Exchange(int fd, const void* data, std::size_t length) {
    char reply[512];
    return ::send(fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) &&
           ::recv(fd, reply, sizeof reply, 0) > 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_stopwait ADDRESS FILE\n");
        return 2;
    }
    std::FILE* file = std::fopen(argv[2], "rb");
    static char buffer[64 * 1024];
    if (file) std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(8000);
    ::inet_pton(AF_INET, argv[1], &server.sin_addr);
    if (!file || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        std::perror("bench_stopwait");
        return 1;
    }
    std::int32_t words[2] = {static_cast<std::int32_t>(std::time(nullptr)), 0};
    std::string name = std::strrchr(argv[2], '/') ? std::strrchr(argv[2], '/') + 1 : argv[2];
    bool ok = Exchange(fd, "VTX-9?", 6) && Exchange(fd, &words[0], 4) &&
              Exchange(fd, &words[1], 4) && Exchange(fd, name.data(), name.size());
    char chunk[500];
    std::size_t got = 0;
    while (ok && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        ok = Exchange(fd, chunk, got);
    ok = ok && Exchange(fd, "close file", 10);
    ::close(fd);
    std::fclose(file);
    return ok ? 0 : 1;
}
