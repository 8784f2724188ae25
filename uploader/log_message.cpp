// vtxload's message log: console output plus a timestamped copy appended to "log.txt".
#include "log_message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

constexpr const char kLogFileName[] = "log.txt";
constexpr std::size_t kStampSize = 80;
constexpr std::size_t kMessageSize = 100;  // at most 99 characters reach the file

}  // namespace

void LogMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list fileArgs;
    va_copy(fileArgs, args);
    std::vprintf(format, args);
    va_end(args);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[kStampSize] = {};
    std::strftime(stamp, sizeof stamp, "%d-%m-%Y %I:%M:%S ", &local);

    char message[kMessageSize] = {};
    std::vsnprintf(message, sizeof message, format, fileArgs);
    va_end(fileArgs);

    std::string entry = std::string(stamp) + message;
    // A message cut at the buffer's end has lost its own line feed; every entry ends one line.
    if (entry.back() != '\n') entry += '\n';
    // Opened without waiting: a "log.txt" that is a FIFO nobody reads loses the entry
    // instead of holding up the run.
    int fd = ::open(kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666);
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (std::FILE* log = ::fdopen(fd, "a")) {
        std::fputs(entry.c_str(), log);
        std::fclose(log);
    } else {
        ::close(fd);
    }
}
