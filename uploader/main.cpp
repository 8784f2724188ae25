// vtxload: uploads files to a VTX-9 receiver, one exchange per file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

// Argument error: logged, then the banner and the usage; waits for Enter on a terminal.
int ArgumentError() {
    LogMessage("Error arguments.\n");
    ShowUsage();
    std::fflush(stdout);
    std::getchar();  // returns at once at the end of input
    return 0;
}

// The receiver knows files by their last path component only: a second file of the same
// name overwrites the first there, or is compared with it and skipped.
void WarnOfSameName(char* files[], int index) {
    const std::string name = BaseName(files[index]);
    for (int earlier = 0; earlier < index; ++earlier) {
        if (BaseName(files[earlier]) != name) continue;
        LogMessage("Warning: %s overwrites or is compared with %s: both are %s on the receiver.\n",
                   Printable(files[index]).c_str(), Printable(files[earlier]).c_str(),
                   Printable(name).c_str());
        return;
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // A console that has gone (a closed pipe) must not end the upload: writes to it then
    // fail, and the run goes on.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) return ArgumentError();

    const char* receiver = argv[1];
    int firstFile = 2;
    if (std::strcmp(argv[2], "forceupload") == 0) {
        if (argc < 4) return ArgumentError();  // forced mode, but no file
        g_forceUpload = 1;
        firstFile = 3;
    }

    char** files = argv + firstFile;
    const int count = argc - firstFile;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        WarnOfSameName(files, i);
        result |= UploadFile(files[i], receiver);
        std::fflush(stdout);
        ::usleep(kPauseAfterFileUs);
    }
    if (result != 0) std::printf("\n Error");
    return 0;
}
