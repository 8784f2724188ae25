// The outcome table and the mapping of the libraries' error records onto it.
#include "station/outcome.h"

#include <sysexits.h>
#include <vtx/programmer.h>

#include <algorithm>

namespace station {
namespace {

// The status of the "interrupted" row, 130. StopFailure uses it only when no signal was received;
// otherwise it computes 128 plus the signal's number.
constexpr int kInterrupted = 128 + 2;  // as a SIGINT; a signal's own number in the tool
// The same advice as kDialoutHint in line.cpp, which words it for a message in parentheses; change
// both together.
constexpr const char kDialout[] =
    "is the user in the dialout group? sudo usermod -aG dialout $USER, then log in again";
// Shared by the rows loaderOccupied, geometryChanged and interrupted, so its wording has to fit a
// device found waiting as well as a run that broke off.
constexpr const char kResume[] =
    "the device may wait in its loader: finish it with a resumed run (or return it to work "
    "mode with a resumed run that forces work mode)";

// clang-format off
const std::vector<Outcome> kOutcomes = {
    // Requests and options.
    {"usage", "usage error", EX_USAGE, 400, "see telvaro --help"},
    {"badRequest", "bad request", EX_USAGE, 400, "see the API in telvaro(1)"},
    {"badArgument", "argument out of range", EX_USAGE, 400, ""},
    {"badJob", "the job's settings are out of range", EX_USAGE, 400, ""},
    {"pageTooLong", "flash pages do not fit a frame through the relay path", EX_USAGE, 400,
     "use a shorter relay path for this page size"},
    {"requestTooLong", "request too long for the relay path", EX_USAGE, 400,
     "use a shorter relay path for this page size"},
    {"serialTooLarge", "serial number too large", EX_USAGE, 400,
     "numbers go up to 2^63-1 and must fit the bytes of the serial spot"},
    {"serialUsed", "serial number handed out already", EX_USAGE, 409,
     "the next number comes from the serial file; restart the sequence only on purpose"},
    // Images.
    {"badImage", "image cannot be read", EX_DATAERR, 422, "check the file and its format"},
    {"imageTooLarge", "image too large for the device's memory", EX_DATAERR, 422, ""},
    {"noImage", "image file missing", EX_NOINPUT, 404, ""},
    {"noUpload", "no such upload", EX_NOINPUT, 404, "upload the image again"},
    {"badImageName", "not an image name", EX_USAGE, 400, "name a file of --image-dir by its name"},
    {"noImageDir", "no image directory", EX_USAGE, 400, "start the console with --image-dir"},
    {"outsideImageDir", "file outside the image directory", EX_NOPERM, 403, ""},
    // Devices refused before anything is written.
    {"wrongDevice", "refused by the information check", EX_DATAERR, 422,
     "not the device this image is for"},
    {"noInfo", "no information record to check", EX_UNAVAILABLE, 502,
     "a device waiting in its loader answers no information query: resume it without the check"},
    {"addressTaken", "address in use", EX_UNAVAILABLE, 409,
     "two devices at one address answer over each other; choose a free address"},
    {"severalDevices", "more than one device answered", EX_UNAVAILABLE, 409,
     "give each device an address of its own and program it by its address"},
    {"loaderOccupied", "a device is already waiting in its loader", EX_UNAVAILABLE, 409, kResume},
    {"noLoader", "no device is waiting in its loader", EX_UNAVAILABLE, 409, "nothing to resume"},
    {"resumeUnchecked", "a resume cannot check an address or an information record", EX_USAGE,
     400, "a device waiting in its loader answers neither: resume without them"},
    // Ports.
    {"portNotFound", "no such port", EX_UNAVAILABLE, 502, ""},
    {"portBusy", "port busy", EX_UNAVAILABLE, 502, "another program has it open"},
    {"portPermission", "permission denied", EX_UNAVAILABLE, 502, kDialout},
    {"notSerial", "not a serial port", EX_UNAVAILABLE, 502, ""},
    {"baudRefused", "baud rate refused", EX_UNAVAILABLE, 502, "the port refused 38400 baud"},
    {"portError", "input/output error", EX_UNAVAILABLE, 502, ""},
    {"rs485Refused", "RS-485 direction control refused by the driver", EX_UNAVAILABLE, 502,
     "--rs485=software switches RTS from this program"},
    {"portNotServed", "port not served", EX_NOPERM, 403,
     "the console serves its --port ports, or without --port the machine's"},
    {"lineBusy", "line in use by another job", EX_UNAVAILABLE, 409,
     "wait for the job or stop it"},
    // Exchanges.
    {"noReply", "no reply", EX_UNAVAILABLE, 502,
     "check the address, the relay path, the wiring and the time-out"},
    {"notAcknowledged", "the device did not acknowledge the command that enters programming mode",
     EX_UNAVAILABLE, 502, ""},
    {"noProgramInfo", "no program information from the loader", EX_UNAVAILABLE, 502, ""},
    {"notLeft", "the device did not acknowledge the return to work mode", EX_UNAVAILABLE, 502,
     "everything was written; it may still be in programming mode"},
    {"unavailable", "service unavailable", EX_UNAVAILABLE, 502, ""},
    {"shortReply", "reply cut short", EX_IOERR, 502, ""},
    {"badChecksum", "bad checksum", EX_IOERR, 502, "two devices answering together spoil replies"},
    {"replyTooLong", "reply too long", EX_IOERR, 502,
     "a line that hands back each request needs --echo"},
    {"refused", "refused by the device", EX_IOERR, 502, ""},
    {"writeFailed", "request could not be written", EX_IOERR, 502, ""},
    {"dtrFailed", "the port could not set its DTR line", EX_IOERR, 502,
     "a pseudo-terminal or an adapter without DTR cannot pulse it"},
    {"collision", "collision on the bus (the echo differed from the request)", EX_IOERR, 502,
     "another device talked at the same time"},
    {"noEcho", "no echo of the request", EX_IOERR, 502,
     "leave out --echo on a line that does not echo"},
    {"geometryChanged", "the device's memory geometry changed", EX_IOERR, 502, kResume},
    {"io", "input/output error", EX_IOERR, 502, ""},
    // The station's files.
    {"serialFile", "serial file cannot be read or written", EX_CANTCREAT, 500, ""},
    {"serialFileBusy", "serial file in use by another run", EX_CANTCREAT, 409,
     "one run at a time holds a serial file"},
    {"record", "record line not written", EX_CANTCREAT, 500, ""},
    // The run itself.
    {"interrupted", "interrupted", kInterrupted, 409, kResume},
    {"software", "internal error", EX_SOFTWARE, 500, ""},
    {"noPort", "port not open", EX_SOFTWARE, 500, ""},
    {"notConnected", "not connected for programming", EX_SOFTWARE, 500, ""},
    // The console's own guards and objects.
    {"noJob", "no such job", EX_USAGE, 404, ""},
    {"notFound", "no such page or API", EX_USAGE, 404, ""},
    {"foreignHost", "foreign Host header", EX_NOPERM, 403, "open the console by its own address"},
    {"foreignOrigin", "request from another site", EX_NOPERM, 403, ""},
    {"tokenMissing", "access token missing", EX_NOPERM, 401, "open the page by its #token= link"},
    {"tokenWrong", "access token wrong", EX_NOPERM, 401, "open the page by its #token= link"},
    {"contentType", "wrong content type", EX_NOPERM, 415,
     "send application/json, or application/octet-stream for an image"},
    {"tooLarge", "request body too large", EX_NOPERM, 413, "see --max-upload"},
    {"tooManyStreams", "too many event streams", EX_UNAVAILABLE, 503,
     "follow the job by GET /api/jobs/ID"},
    {"tooManyConnections", "too many connections from one client", EX_UNAVAILABLE, 503, ""},
    {"listenFailed", "cannot listen", EX_UNAVAILABLE, 502, "choose another address or port"},
};
// clang-format on

}  // namespace

// Gives the table itself, in the order written above. It is constant and lives as long as the
// process, so references to its rows may be kept.
const std::vector<Outcome>& Outcomes() { return kOutcomes; }

// The lookup that the other overloads and the status helpers end in. It compares tokens exactly,
// case included, and takes the first match, so a second row with the same token would never be
// reached.
const Outcome& OutcomeOf(const std::string& token) {
    const auto row = std::find_if(kOutcomes.begin(), kOutcomes.end(),
                                  [&token](const Outcome& o) { return token == o.token; });
    // An unknown or empty token becomes the internal error, exit status 70 and HTTP status 500.
    // The "software" row must stay in the table: without it this call would look for itself
    // without end.
    return row != kOutcomes.end() ? *row : OutcomeOf("software");
}

// Relies on the library's token for the error being spelled as in the table; a token with no row
// here would be reported as an internal error.
const Outcome& OutcomeOf(vtx::PortError error) { return OutcomeOf(vtx::Token(error)); }

const Outcome& OutcomeOf(vtx::LinkError error) {
    // A cancelled exchange is given the table's own word for a stop, the one StopFailure uses, so
    // that both ways of noticing a stop end in the same kind.
    if (error == vtx::LinkError::Cancelled) return OutcomeOf("interrupted");
    return OutcomeOf(vtx::Token(error));
}

// Chooses between the two errors a programming result carries: the job's, which says which step
// failed, and the link's, which says what went wrong in the exchange.
const Outcome& OutcomeOf(const vtx::ProgramResult& result) {
    using vtx::JobError;
    // Tells a step that failed because its exchange failed from one where the link reports nothing
    // wrong.
    const bool exchange = result.link != vtx::LinkError::None;
    switch (result.error) {
        case JobError::Link:
        case JobError::NotAcknowledged:
            // The link error is the more exact cause when there is one. NotAcknowledged with a
            // NoReply link takes the row for NoReply; NotAcknowledged with link None keeps the row
            // of the job error.
            return exchange ? OutcomeOf(result.link) : OutcomeOf(vtx::Token(result.error));
        case JobError::Cancelled:
            // A stop counts as interrupted whatever the link error says.
            return OutcomeOf("interrupted");
        default:
            // For the remaining job errors the link error is not looked at, so one that is set
            // does not show in the outcome.
            return OutcomeOf(vtx::Token(result.error));
    }
}

int ExitStatusOf(const std::string& token) { return OutcomeOf(token).exitStatus; }

// Builds a failure whose exit status follows from its token, so the two cannot disagree. A
// misspelled token still yields a Failure: it keeps the misspelling as its kind but gets status
// 70.
Failure Refusal(const std::string& token, const std::string& message) {
    return Failure(ExitStatusOf(token), message, token);
}

// Goes through the LinkError overload and not through the token, so that Cancelled gives the
// status of "interrupted", 130.
int ExitStatusOf(vtx::LinkError error) { return OutcomeOf(error).exitStatus; }

// An unknown token gives 500, by the fallback in OutcomeOf.
int HttpStatusOf(const std::string& token) { return OutcomeOf(token).httpStatus; }

// The way back from an exit status to a kind, for failures that carry no token. Many rows share
// one status, so the result is only a general kind: wrongDevice and badImage both exit with 65,
// and 65 comes back as "badImage". Pass the real token wherever it is known.
std::string KindOfStatus(int status) {
    switch (status) {
        case EX_USAGE:
            return "usage";
        case EX_DATAERR:
            return "badImage";
        case EX_NOINPUT:
            return "noImage";
        case EX_UNAVAILABLE:
            return "unavailable";
        case EX_IOERR:
            return "io";
        // SIGHUP, SIGINT and SIGTERM as 129, 130 and 143, the statuses StopFailure forms. A
        // further signal that asks for a stop would need its case here too.
        case 128 + 1:
        case 128 + 2:
        case 128 + 15:
            return "interrupted";
        default:
            // Statuses without a case end here, 0 included, so call this only for a failure.
            return "software";
    }
}

// The JSON object for a failure. An empty kind is filled in from the status: "" with 74 gives
// "error": "io". A kind that is given is passed on unchecked, and the status is not recomputed
// from it, so the caller has to hand over a pair that belongs together.
nlohmann::json FailureJson(const std::string& kind, const std::string& message, int status) {
    // The braces become a JSON object, not an array, because each inner list is a pair that starts
    // with a string.
    return {{"error", kind.empty() ? KindOfStatus(status) : kind},
            {"message", message},
            {"status", status}};
}

}  // namespace station
