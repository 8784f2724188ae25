// program: writes flash and EEPROM images into a device in programming mode.
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "image.h"
#include "line.h"
#include "output.h"
#include "program_session.h"
#include "progress.h"
#include "signals.h"

namespace cli {
namespace {

using nlohmann::json;
using Pages = std::map<unsigned, std::vector<unsigned char>>;

struct Images {
    std::optional<Image> flash, eeprom;
};

struct Counts {
    size_t bytes = 0;
    size_t pages = 0;
    size_t eeprom = 0;
    int retries = 0;
    bool flashStarted = false;
};

std::string WrittenSoFar(const Counts& counts) {
    return std::to_string(counts.pages) + " flash pages and " + std::to_string(counts.eeprom) +
           " EEPROM bytes written so far";
}

void CheckOptions(const GlobalOptions& options, const ProgramOptions& program) {
    if (program.flash.empty() && program.eeprom.empty())
        throw Failure(EX_USAGE, "program: nothing to write: give --flash IMAGE or --eeprom IMAGE");
    if (!options.via.empty() && program.dtr)
        throw Failure(EX_USAGE,
                      "program: --dtr reaches the device on the direct line only; it cannot be "
                      "combined with --via");
    if (!options.via.empty() && program.address < 0)
        throw Failure(EX_USAGE,
                      "program: --via needs --address A, the device to program behind the "
                      "relay path");
    if (program.stay && program.forceWork)
        throw Failure(EX_USAGE, "program: --stay and --force-work contradict each other");
}

Images LoadImages(const ProgramOptions& program) {
    const ImageFormat format = ParseImageFormat(program.format);
    Images images;
    if (!program.flash.empty()) images.flash = LoadImage(program.flash, format, Memory::Flash);
    if (!program.eeprom.empty()) images.eeprom = LoadImage(program.eeprom, format, Memory::Eeprom);
    return images;
}

void CheckFits(const Image& image, uint64_t capacity, const std::string& memory,
               const std::string& geometry) {
    if (image.End() <= capacity) return;
    char text[64];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(image.End() - 1));
    throw Failure(EX_DATAERR,
                  image.path + ": image does not fit: it reaches address " + text + " (" +
                      std::to_string(image.End()) + " bytes) but the " + memory + " holds " +
                      std::to_string(capacity) + " bytes" + geometry + "; nothing written",
                  "imageTooLarge");
}

// The longest relay path through which pages of pageSize can be written, by the
// library's own rule (-1: none); the session's path is put back afterwards.
int MostHopsFor(ProgramSession& session, int pageSize) {
    CPgmComm& device = session.device();
    constexpr int kLongestPath = 127;  // a frame's length byte holds 2 bytes per hop
    int most = -1;
    device.RelayThrough(-1);
    for (int hops = 0; hops <= kLongestPath && device.CanWritePage(pageSize); ++hops) {
        most = hops;
        device.RelayThrough(0);
    }
    session.line().UseRelayPath();
    return most;
}

// Refuses images the device cannot take, before anything is written.
void CheckAgainstDevice(ProgramSession& session, const Images& images) {
    const RP_PRGINFO& geometry = session.device().ProgramInfo();
    const uint64_t flashSize = uint64_t{geometry.pageSize()} * geometry.pages();
    if (images.flash)
        CheckFits(*images.flash, flashSize, "device's flash",
                  " (" + std::to_string(geometry.pages()) + " pages of " +
                      std::to_string(geometry.pageSize()) + ")");
    if (images.eeprom) CheckFits(*images.eeprom, geometry.eepromSize(), "device's EEPROM", "");
    const int pageSize = static_cast<int>(geometry.pageSize());
    if (!images.flash || session.device().CanWritePage(pageSize)) return;
    const int most = MostHopsFor(session, pageSize);
    throw Failure(EX_USAGE,
                  session.target() + ": flash pages of " + std::to_string(pageSize) +
                      " bytes do not fit a frame through a relay path of " +
                      std::to_string(session.line().via().size()) + " hops (" +
                      (most < 0 ? std::string("not even on a direct line")
                                : "at most " + std::to_string(most) + " hops for this page size") +
                      "); nothing written",
                  "requestTooLong");
}

// Pages the flash image touches, each filled with 0xFF where the image is silent.
Pages PagesOf(const std::optional<Image>& flash, unsigned pageSize) {
    Pages pages;
    if (!flash) return pages;
    for (const auto& [address, value] : flash->bytes) {
        const unsigned page = address / pageSize;
        auto [it, added] = pages.try_emplace(page);
        if (added) it->second.assign(pageSize, 0xFF);
        it->second[address % pageSize] = value;
    }
    return pages;
}

struct Writer {
    ProgramSession& session;
    const GlobalOptions& options;
    const ProgramOptions& program;
    Progress& progress;
    Counts counts;

    // One write with its retries: after a failure the program information is read
    // again, which restarts the scrambling stream at both ends, and the write is
    // sent again. False when a stop was asked.
    template <typename Write>
    bool WithRetries(const std::string& what, Write write) {
        CPgmComm& device = session.device();
        for (int attempt = 0;; ++attempt) {
            if (write()) return true;
            session.line().FlushTrace();
            const vtx::LinkError error = device.LastError();
            if (StopRequested()) return false;
            if (attempt >= program.retries) Fail(what, error, attempt);
            ++counts.retries;
            if (!options.quiet)
                progress.Note(what +
                              (error == vtx::LinkError::Refused
                                   ? std::string(" refused")
                                   : std::string(": ") + vtx::Describe(error)) +
                              ", retry " + std::to_string(attempt + 1) + " of " +
                              std::to_string(program.retries) +
                              " after reading the program information again");
            if (!device.PrgInfo() && !StopRequested())
                Fail(what + " (program information read before a retry)", device.LastError(),
                     attempt);
        }
    }

    [[noreturn]] void Fail(const std::string& what, vtx::LinkError error, int attempt) {
        const std::string detail = "after " + std::to_string(attempt) + " retr" +
                                   (attempt == 1 ? "y" : "ies") + "; " + WrittenSoFar(counts);
        std::string message;
        if (error == vtx::LinkError::NoReply)
            message = "device stopped answering at " + what + " (no reply " + detail + ")";
        else if (error == vtx::LinkError::Refused)
            message = what + " refused by the device (" + detail + ")";
        else
            message = what + ": " + vtx::Describe(error) + " (" + detail + ")";
        throw Failure(StatusOfLinkError(error), message, KindOfLinkError(error));
    }

    void WritePages(const Pages& pages) {
        for (const auto& [page, data] : pages) {
            if (StopRequested()) return;
            counts.flashStarted = true;
            if (!WithRetries("page " + std::to_string(page), [&, &page = page, &data = data] {
                    return session.device().WriteFlashPage(static_cast<int>(page), data.data());
                }))
                return;
            ++counts.pages;
            counts.bytes += data.size();
            progress.Update(counts.bytes);
        }
    }

    void WriteEeprom(const Image& eeprom) {
        for (const auto& [address, value] : eeprom.bytes) {
            if (StopRequested()) return;
            if (!WithRetries("EEPROM byte " + std::to_string(address), [&, &address = address,
                                                                        &value = value] {
                    return session.device().WriteEeprom(static_cast<int>(address), value);
                }))
                return;
            ++counts.eeprom;
            ++counts.bytes;
            progress.Update(counts.bytes);
        }
    }
};

json ImageJson(const std::string& path, const std::optional<Image>& image) {
    return {{"image", path}, {"format", image ? ImageFormatToken(image->format) : ""}};
}

void Report(const GlobalOptions& options, const ProgramOptions& program, ProgramSession& session,
            const Images& images, const Counts& counts, double seconds, const std::string& note) {
    const RP_PRGINFO& geometry = session.device().ProgramInfo();
    const double rate = seconds > 0 ? counts.bytes / seconds : 0;
    if (options.json) {
        json flash = ImageJson(program.flash, images.flash);
        flash["pages"] = counts.pages;
        flash["bytes"] = counts.pages * geometry.pageSize();
        json eeprom = ImageJson(program.eeprom, images.eeprom);
        eeprom["bytes"] = counts.eeprom;
        PrintJson({{"port", session.line().path()},
                   {"via", options.via},
                   {"programInfo",
                    {{"pageSize", geometry.pageSize()},
                     {"pages", geometry.pages()},
                     {"eepromSize", geometry.eepromSize()},
                     {"spare", geometry.spare()}}},
                   {"flash", flash},
                   {"eeprom", eeprom},
                   {"retries", counts.retries},
                   {"seconds", seconds},
                   {"bytesPerSecond", rate},
                   {"workMode", !program.stay}});
    } else if (!options.quiet) {
        std::printf(
            "wrote %zu bytes: %zu flash pages of %u bytes, %zu EEPROM bytes, in %.1f s "
            "(%.0f bytes/s), %d retr%s; %s\n",
            counts.bytes, counts.pages, geometry.pageSize(), counts.eeprom, seconds, rate,
            counts.retries, counts.retries == 1 ? "y" : "ies", note.c_str());
    }
}

}  // namespace

int RunProgram(const GlobalOptions& options, const ProgramOptions& program) {
    CheckOptions(options, program);
    const Images images = LoadImages(program);
    Line line(RequirePort(options), options.via, options.trace);
    ProgramSession session(line, options, program);
    session.Enter();
    try {
        CheckAgainstDevice(session, images);
    } catch (const Failure& failure) {
        throw Failure(failure.status(), std::string(failure.what()) + "; " + session.Leave(false),
                      failure.kind());
    }
    const unsigned pageSize = session.device().ProgramInfo().pageSize();
    const Pages pages = PagesOf(images.flash, pageSize);
    const size_t total =
        pages.size() * pageSize + (images.eeprom ? images.eeprom->bytes.size() : 0);

    Progress progress("programming", total, options.quiet || options.json);
    Writer writer{session, options, program, progress, {}};
    const auto start = std::chrono::steady_clock::now();
    std::optional<Failure> failure;
    try {
        writer.WritePages(pages);
        if (images.eeprom && writer.counts.pages == pages.size())
            writer.WriteEeprom(*images.eeprom);
    } catch (const Failure& error) {
        failure = error;
    }
    progress.Finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Counts& counts = writer.counts;
    const std::string note = session.Leave(counts.flashStarted && counts.pages < pages.size());
    if (failure)
        throw Failure(failure->status(), std::string(failure->what()) + "; " + note,
                      failure->kind());
    if (StopRequested())
        throw Failure(128 + StopSignal(),
                      "interrupted by " + SignalName(StopSignal()) + " (" + WrittenSoFar(counts) +
                          "); " + note,
                      "interrupted");
    if (!session.LeftAsMeant())
        throw Failure(EX_UNAVAILABLE, session.target() + ": " + note + " (everything was written)",
                      "noReply");
    Report(options, program, session, images, counts, seconds, note);
    return 0;
}

}  // namespace cli
