// One device's programming run.
#include "program_device.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "failure.h"
#include "line.h"
#include "output.h"
#include "program_session.h"
#include "signals.h"

namespace cli {
namespace {

using Pages = std::map<unsigned, std::vector<unsigned char>>;

std::string WrittenSoFar(const Counts& counts) {
    return std::to_string(counts.pages) + " flash pages and " + std::to_string(counts.eeprom) +
           " EEPROM bytes written so far";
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

void CheckSerialFits(const ProgramPlan& plan, unsigned eepromSize) {
    if (!plan.serialAt || plan.serialAt->address + plan.serialAt->bytes <= eepromSize) return;
    throw Failure(EX_USAGE,
                  "--serial-at " + std::to_string(plan.serialAt->address) + ":" +
                      std::to_string(plan.serialAt->bytes) + " reaches past the device's " +
                      std::to_string(eepromSize) + "-byte EEPROM; nothing written",
                  "serialTooLarge");
}

// Refuses images and options the device cannot take, before anything is written.
void CheckAgainstDevice(ProgramSession& session, const ProgramPlan& plan) {
    const Images& images = plan.images;
    const RP_PRGINFO& geometry = session.device().ProgramInfo();
    const uint64_t flashSize = uint64_t{geometry.pageSize()} * geometry.pages();
    if (images.flash)
        CheckFits(*images.flash, flashSize, "device's flash",
                  " (" + std::to_string(geometry.pages()) + " pages of " +
                      std::to_string(geometry.pageSize()) + ")");
    if (images.eeprom) CheckFits(*images.eeprom, geometry.eepromSize(), "device's EEPROM", "");
    CheckSerialFits(plan, geometry.eepromSize());
    const int pageSize = static_cast<int>(geometry.pageSize());
    const bool writesFlash = images.flash || plan.program.eraseRest;
    if (!writesFlash || session.device().CanWritePage(pageSize)) return;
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

// Pages the flash image touches, each filled with 0xFF where the image is silent;
// with eraseRest, every other page of the device too, all 0xFF.
Pages PagesOf(const std::optional<Image>& flash, unsigned pageSize, unsigned eraseRestOf) {
    Pages pages;
    if (flash) {
        for (const auto& [address, value] : flash->bytes) {
            const unsigned page = address / pageSize;
            auto [it, added] = pages.try_emplace(page);
            if (added) it->second.assign(pageSize, 0xFF);
            it->second[address % pageSize] = value;
        }
    }
    for (unsigned page = 0; page < eraseRestOf; ++page)
        pages.try_emplace(page, std::vector<unsigned char>(pageSize, 0xFF));
    return pages;
}

// The EEPROM bytes to write: the image's, then the serial number's over them.
std::map<uint32_t, uint8_t> EepromBytes(const ProgramPlan& plan, std::optional<uint64_t> serial) {
    std::map<uint32_t, uint8_t> bytes;
    if (plan.images.eeprom) bytes = plan.images.eeprom->bytes;
    if (plan.serialAt && serial) {
        const std::vector<unsigned char> number = SerialBytes(*serial, *plan.serialAt);
        for (unsigned i = 0; i < number.size(); ++i) bytes[plan.serialAt->address + i] = number[i];
    }
    return bytes;
}

struct Writer {
    ProgramSession& session;
    const ProgramPlan& plan;
    ProgressSink& progress;
    Counts counts;

    // One write with its retries: after a failure the program information is read
    // again, which restarts the scrambling stream at both ends, and the write is
    // sent again. False when a stop was asked.
    template <typename Write>
    bool WithRetries(const std::string& what, Write write) {
        CPgmComm& device = session.device();
        const int retries = plan.program.retries;
        for (int attempt = 0;; ++attempt) {
            if (write()) return true;
            session.line().FlushTrace();
            const vtx::LinkError error = device.LastError();
            if (StopRequested()) return false;
            if (attempt >= retries) Fail(what, error, attempt);
            ++counts.retries;
            if (!plan.options.quiet)
                progress.Note(
                    what +
                    (error == vtx::LinkError::Refused ? std::string(" refused")
                                                      : std::string(": ") + vtx::Describe(error)) +
                    ", retry " + std::to_string(attempt + 1) + " of " + std::to_string(retries) +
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

    // True when every byte was written.
    bool WriteEeprom(const std::map<uint32_t, uint8_t>& bytes) {
        for (const auto& [address, value] : bytes) {
            if (StopRequested()) return false;
            if (!WithRetries("EEPROM byte " + std::to_string(address), [&, &address = address,
                                                                        &value = value] {
                    return session.device().WriteEeprom(static_cast<int>(address), value);
                }))
                return false;
            ++counts.eeprom;
            ++counts.bytes;
            progress.Update(counts.bytes);
        }
        return true;
    }
};

// Refuses a device whose information record differs from --require-info.
ProgramSession::InfoGuard GuardOf(const ProgramPlan& plan, const std::string& target) {
    if (plan.requireInfo.empty()) return nullptr;
    return [&plan, target](const std::vector<unsigned char>& record) {
        ThrowIfStopped("before programming mode was entered; nothing written");
        if (record.empty())
            throw Failure(EX_UNAVAILABLE,
                          target +
                              " gave no information record, so --require-info cannot be "
                              "checked (a device waiting in its loader answers no information "
                              "query: finish it without --require-info); nothing written",
                          "noInfo");
        const std::string mismatch = InfoMismatch(plan.requireInfo, record);
        if (!mismatch.empty())
            throw Failure(EX_DATAERR,
                          target + ": information record differs from --require-info (" + mismatch +
                              "): not the device this image is for; nothing written",
                          "wrongDevice");
    };
}

std::string DryRunText(const ProgramPlan& plan, const Pages& pages, size_t eepromBytes,
                       const DeviceResult& result) {
    std::string text = "would write " + std::to_string(pages.size()) + " flash pages of " +
                       std::to_string(result.pageSize) + " bytes";
    if (plan.program.eraseRest) text += " (with the untouched ones erased)";
    text += " and " + std::to_string(eepromBytes) + " EEPROM bytes";
    if (result.serial && plan.serialAt)
        text += " (serial number " + std::to_string(*result.serial) + " at " +
                std::to_string(plan.serialAt->address) + ")";
    return text;
}

// Writes the images and the serial number; the failure, if any, is returned.
std::optional<Failure> WriteAll(Writer& writer, const Pages& pages,
                                const std::map<uint32_t, uint8_t>& eeprom, DeviceResult& result) {
    try {
        writer.WritePages(pages);
        if (writer.counts.pages == pages.size() && writer.WriteEeprom(eeprom))
            result.serialWritten = result.serial.has_value() && writer.plan.serialAt.has_value();
    } catch (const Failure& error) {
        return error;
    }
    return std::nullopt;
}

void RunDevice(const ProgramPlan& plan, Line& line, ProgressSink& progress, DeviceResult& result) {
    ProgramSession session(line, plan.program);
    result.target = session.target();
    session.SetInfoGuard(GuardOf(plan, session.target()));
    session.Enter();
    result.info = session.InfoRecord();
    const RP_PRGINFO& geometry = session.device().ProgramInfo();
    result.pageSize = geometry.pageSize(), result.pages = geometry.pages();
    result.eepromSize = geometry.eepromSize(), result.spare = geometry.spare();
    try {
        CheckAgainstDevice(session, plan);
    } catch (const Failure& failure) {
        throw Failure(failure.status(), std::string(failure.what()) + "; " + session.Leave(false),
                      failure.kind());
    }
    const Pages pages =
        PagesOf(plan.images.flash, result.pageSize, plan.program.eraseRest ? result.pages : 0);
    const std::map<uint32_t, uint8_t> eeprom = EepromBytes(plan, result.serial);
    result.plannedPages = pages.size();
    if (plan.program.dryRun) {
        result.message = DryRunText(plan, pages, eeprom.size(), result);
        result.note = session.Leave(false);
        return;
    }
    progress.SetTotal(pages.size() * result.pageSize + eeprom.size());
    Writer writer{session, plan, progress, {}};
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Failure> failure = WriteAll(writer, pages, eeprom, result);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.counts = writer.counts;
    const Counts& counts = writer.counts;
    result.note = session.Leave(counts.flashStarted && counts.pages < pages.size());
    if (failure)
        throw Failure(failure->status(), std::string(failure->what()) + "; " + result.note,
                      failure->kind());
    if (StopRequested())
        throw Failure(128 + StopSignal(),
                      "interrupted by " + SignalName(StopSignal()) + " (" + WrittenSoFar(counts) +
                          "); " + result.note,
                      "interrupted");
    if (!session.LeftAsMeant())
        throw Failure(EX_UNAVAILABLE,
                      session.target() + ": " + result.note + " (everything was written)",
                      "noReply");
}

}  // namespace

DeviceResult ProgramDevice(const ProgramPlan& plan, const std::string& port, int index,
                           bool labelled, std::optional<uint64_t> serial, ProgressSink& progress) {
    DeviceResult result;
    result.port = port;
    result.serial = serial;
    result.startedUtc = UtcNow();
    try {
        Line line(port, plan.options.via, plan.options.trace, index, labelled);
        RunDevice(plan, line, progress, result);
    } catch (const Failure& failure) {
        result.status = failure.status();
        result.kind = failure.kind().empty() ? KindOfStatus(failure.status()) : failure.kind();
        result.message = failure.what();
    } catch (const std::exception& error) {
        result.status = EX_SOFTWARE;
        result.kind = "software";
        result.message = error.what();
    }
    return result;
}

}  // namespace cli
