// vtxload: uploads files to a VTX-9 receiver, one exchange per file.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "log_message.h"
#include "upload_file.h"

namespace {

constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 3;
constexpr useconds_t kPauseAfterFileUs = 50000;

void ShowUsage() {
    std::printf("vtxload - base uploader for Norvale VTX-9.\n\rVersion %d.%d\r\n", kVersionMajor,
                kVersionMinor);
    std::printf(
        "\r\nCommand line: vtxload [vtx-9 ip] [file 1] [file 2] ... [file n]\r\n"
        "Example: ./vtxload 192.168.0.2 user.bin prog.bin nit.bin\r\n"
        "Example: ./vtxload 192.168.0.2 forceupload user.bin prog.bin nit.bin\r\n\r");
    std::printf("\n");
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        LogMessage("Error arguments.\n");
        ShowUsage();
        std::fflush(stdout);
        std::getchar();  // waits for Enter on a terminal; returns at once at end of input
        return 0;
    }

    const char* receiver = argv[1];
    int firstFile = 2;
    if (std::strcmp(argv[2], "forceupload") == 0) {
        g_forceUpload = 1;
        if (argc < 4) return 0;
        firstFile = 3;
    }

    int result = 0;
    for (int i = firstFile; i < argc; ++i) {
        result |= UploadFile(argv[i], receiver);
        std::fflush(stdout);
        ::usleep(kPauseAfterFileUs);
    }
    if (result != 0) std::printf("\n Error");
    return 0;
}
