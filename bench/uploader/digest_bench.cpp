// Times ComputeFileDigest on one file and prints the seconds and the digest.
// Usage: bench_digest FILE
#include <chrono>
#include <cstdio>

#include "upload_file.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_digest FILE\n");
        return 2;
    }
    unsigned char digest[kDigestSize] = {};
    auto start = std::chrono::steady_clock::now();
    int result = ComputeFileDigest(argv[1], digest);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.4f ", took.count());
    for (unsigned char byte : digest) std::printf("%02x", byte);
    std::printf("\n");
    return result == 0 ? 0 : 1;
}
