/*
 * Answers the console's HTTP requests: the page files, and a JSON API that inspects, scans and
 * programs devices on serial ports. Mount puts one gate before the routes (host, origin, token,
 * framing, size, content type); behind it an API handler checks its fields and throws a
 * station::Failure, which its wrapper turns into a JSON refusal. Device work runs as a job on the
 * ports it names: short queries wait for the result, while scans and programming answer 202 and
 * are followed over an event stream. Handlers on different workers share the uploads, jobs, serial
 * numbers, production record and stream counts. Shutdown cancels the jobs first and ends the
 * streams after them.
 */
#include "console.h"

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "connections.h"
#include "device_ops.h"
#include "page_files.h"
#include "station/failure.h"
#include "station/image_summary.h"
#include "station/numbers.h"
#include "station/outcome.h"
#include "station/ports.h"
#include "station/serials.h"
#include "station/text.h"

namespace serve {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Event streams open at once, and from one client address; each holds a worker of the
// server.
constexpr int kMaxStreams = 12;
// Half of BoundedServer::kPerAddress: a client with 4 streams open still has 4 of its 8
// connections left for ordinary requests. Three such clients use up kMaxStreams.
constexpr int kMaxStreamsPerAddress = 4;
// A request's JSON body (an upload may be up to --max-upload).
constexpr size_t kMaxJsonBody = 1 << 20;
// The refusal in /api/program spells this number out as text, so the two change together.
constexpr size_t kMaxPorts = 16;
// Via's refusal spells this number out as text, so the two change together.
constexpr size_t kMaxHops = 16;
// The longest a query's answer is awaited (an address change retries for 10 s).
constexpr auto kQueryWait = std::chrono::seconds(30);

// Replaces whatever status and body the response had, so a refusal can follow a partly prepared
// answer.
void Send(Response& res, int http, const json& body) {
    res.status = http;
    res.set_content(body.dump(), "application/json");
}

// A refusal as its row of the outcome table gives it: HTTP status, token, exit status.
void Refuse(Response& res, const std::string& kind, const std::string& message) {
    // Status, token and exit status all come from the one kind, so they cannot disagree.
    Send(res, station::HttpStatusOf(kind),
         station::FailureJson(kind, message, station::ExitStatusOf(kind)));
}

// A failure thrown without a kind gets the one that belongs to its exit status, so that the
// outcome table can still give an HTTP status and a token for it.
std::string KindOf(const station::Failure& failure) {
    return failure.kind().empty() ? station::KindOfStatus(failure.status()) : failure.kind();
}

// Returns the failure instead of throwing it: callers write `throw BadRequest(...)`, which shows
// the reader and the compiler that the path ends there.
station::Failure BadRequest(const std::string& message) {
    return station::Refusal("badRequest", message);
}

// A handler whose failures become JSON refusals.
httplib::Server::Handler Guarded(std::function<void(const Request&, Response&)> handler) {
    // Other exceptions pass through to the exception handler that Mount sets, which answers them
    // as "software". The handler is moved into the closure because the closure outlives this call
    // and serves many requests.
    return [handler = std::move(handler)](const Request& req, Response& res) {
        try {
            handler(req, res);
        } catch (const station::Failure& failure) {
            // Sends the failure's own exit status, not the one its kind stands for in the table as
            // Refuse does, so a more specific status reaches the client.
            Send(res, station::HttpStatusOf(KindOf(failure)),
                 station::FailureJson(KindOf(failure), failure.what(), failure.status()));
        } catch (const json::exception& error) {
            // Covers text that does not parse as well as a get<>() of the wrong type, such as a
            // number inside 'requireInfo'.
            Refuse(res, "badRequest", std::string("request: ") + error.what());
        }
    };
}

// Compares without regard to case: "Chunked" counts, while a list such as "gzip, chunked" does
// not.
bool IsChunked(const std::string& encoding) {
    std::string lower = encoding;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The unsigned char above matters, since std::tolower is undefined for a negative char.
    return lower == "chunked";
}

// Reads a request's body into `sink` as it arrives: none without Content-Length or
// chunked framing (as HTTP/1.1 says), and cut at `limit` bytes however it is framed.
// False when the body was refused (too large, or broken off), with `res` set; the
// connection then closes, its unread rest never taken for a request.
bool ReceiveBody(const Request& req, Response& res, const httplib::ContentReader& reader,
                 uintmax_t limit, const std::function<bool(const char*, size_t)>& sink) {
    // With no body the sink is not called and this still succeeds: WithBody then passes on an
    // empty text, and ReceiveUpload sees 0 bytes.
    if (!req.has_header("Content-Length") && !IsChunked(req.get_header_value("Transfer-Encoding")))
        return true;
    // Must come before the first read, or the body would have to arrive within the time allowed
    // for the head.
    BoundedServer::AllowBody();
    uintmax_t received = 0;
    bool tooLarge = false;
    const bool read = reader([&](const char* data, size_t size) {
        // Counted before the sink is called, so the piece that crosses the limit is not handed on:
        // with a limit of 10 and two pieces of 6 bytes, the sink gets 6 bytes and the second piece
        // stops the read at 12. A body of exactly `limit` bytes passes.
        received += size;
        tooLarge = received > limit;
        return !tooLarge && sink(data, size);
    });
    if (read) return true;
    BoundedServer::CloseAfterResponse();
    // The 413 is set by httplib when its own payload limit stops the read first; both cases get
    // the same answer.
    if (tooLarge || res.status == 413)
        Refuse(res, "tooLarge",
               "the request's body is larger than " + std::to_string(limit) + " bytes");
    else
        Refuse(res, "badRequest", "the request's body was broken off or badly framed");
    return false;
}

using BodyHandler = std::function<void(const Request&, const std::string& body, Response&)>;

// A handler of a request with a JSON body of at most `limit` bytes.
httplib::Server::HandlerWithContentReader WithBody(uintmax_t limit, BodyHandler handler) {
    // The closure keeps its own limit and handler, and each request gets its own `body`, so
    // requests served at the same time share nothing here.
    return [limit, handler = std::move(handler)](const Request& req, Response& res,
                                                 const httplib::ContentReader& reader) {
        std::string body;
        const auto append = [&body](const char* data, size_t size) {
            body.append(data, size);
            return true;
        };
        // ReceiveBody has already written the refusal, so the handler must not run and overwrite
        // it.
        if (!ReceiveBody(req, res, reader, limit, append)) return;
        // Guarded is built anew for each request because its handler type has no place for the
        // body. Capturing `body` by reference is sound, as the call ends before `body` goes out of
        // scope; a handler that starts a job must copy what the job needs.
        Guarded([&](const Request& r, Response& s) { handler(r, body, s); })(req, res);
    };
}

// An empty text counts as {}, so a request without a body gets the defaults, or a refusal naming
// the field it lacks. Text that is not JSON throws a json::exception, which Guarded answers.
json Body(const std::string& text) {
    if (text.empty()) return json::object();
    json body = json::parse(text);
    // The field readers look members up by name, so a list or a bare value is refused before they
    // see it.
    if (!body.is_object()) throw BadRequest("the request's body is not a JSON object");
    return body;
}

// Null counts as absent. Passing {} as fallback makes the field required; a fallback is returned
// without being checked against min and max.
int IntField(const json& body, const char* name, long min, long max, std::optional<int> fallback) {
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) {
        if (fallback) return *fallback;
        throw BadRequest(std::string("'") + name + "' is missing");
    }
    // The type is tested first, as get<long>() would throw on a string. 12.0 is refused because it
    // is parsed as a float. Where long has 64 bits, 18446744073709551615 reads as -1 and falls
    // below the minimums used here, none of which is negative.
    if (!found->is_number_integer() || found->get<long>() < min || found->get<long>() > max)
        throw BadRequest(std::string("'") + name + "' is not a whole number from " +
                         std::to_string(min) + " to " + std::to_string(max));
    return found->get<int>();
}

// Absent and null mean false. Lookalikes such as 1 or "true" are refused, so a mistyped 'dryRun'
// or 'force' is not silently taken as false.
bool BoolField(const json& body, const char* name) {
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) return false;
    if (!found->is_boolean()) throw BadRequest(std::string("'") + name + "' is not true or false");
    return found->get<bool>();
}

// The fallback stands in for an absent or null field; an empty string that was given is returned
// as it is.
std::string TextField(const json& body, const char* name, const std::string& fallback) {
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) return fallback;
    if (!found->is_string()) throw BadRequest(std::string("'") + name + "' is not a string");
    return found->get<std::string>();
}

// The hops keep the order of the request; absent or null gives an empty list. Repeated hops are
// not refused here.
std::vector<int> Via(const json& body) {
    std::vector<int> via;
    const auto found = body.find("via");
    if (found == body.end() || found->is_null()) return via;
    // The length is tested before the loop, so an overlong list is refused without looking at its
    // hops.
    if (!found->is_array() || found->size() > kMaxHops)
        throw BadRequest("'via' is not a list of at most 16 hops");
    for (const json& hop : *found) {
        if (!hop.is_number_integer() || hop.get<long>() < 0 || hop.get<long>() > 253)
            throw BadRequest("'via' holds a hop that is not an address from 0 to 253");
        via.push_back(hop.get<int>());
    }
    return via;
}

// The name is checked here first, so a wrong one is answered as badRequest with the choices
// listed, and ParseImageFormat gets one of these four.
station::ImageFormat FormatOf(const std::string& name) {
    static const std::set<std::string> kFormats = {"auto", "ihex", "srec", "bin"};
    if (!kFormats.count(name)) throw BadRequest("'format' is one of auto, ihex, srec, bin");
    return station::ParseImageFormat(name);
}

// Without 'entry' the result is Direct. The field is a string even for "255": the number 255 is
// refused by TextField.
vtx::ProgramEntry EntryOf(const json& body) {
    const std::string entry = TextField(body, "entry", "255");
    vtx::ProgramEntry result;
    if (entry == "255" || entry == "direct")
        result.kind = vtx::EntryKind::Direct;
    else if (entry == "address")
        result.kind = vtx::EntryKind::Address;
    else if (entry == "dtr")
        result.kind = vtx::EntryKind::DtrPulse;
    else if (entry == "resume")
        result.kind = vtx::EntryKind::Resume;
    else
        throw BadRequest("'entry' is one of 255, address, dtr, resume");
    // 'address' is required for this entry and ignored for the others, whose result.address keeps
    // its default.
    if (result.kind == vtx::EntryKind::Address)
        result.address = IntField(body, "address", 0, 253, {});
    return result;
}

// An empty request gives 3 retries, the Interrupted leave policy, and neither eraseRest nor
// dryRun.
vtx::ProgramPolicy PolicyOf(const json& body) {
    vtx::ProgramPolicy policy;
    policy.retries = IntField(body, "retries", 0, 100, 3);
    const std::string leave = TextField(body, "leave", "interrupted");
    if (leave == "interrupted")
        policy.leave = vtx::LeavePolicy::Interrupted;
    else if (leave == "work")
        policy.leave = vtx::LeavePolicy::Work;
    else if (leave == "loader")
        policy.leave = vtx::LeavePolicy::Loader;
    else
        throw BadRequest("'leave' is one of interrupted, work, loader");
    policy.eraseRest = BoolField(body, "eraseRest");
    policy.dryRun = BoolField(body, "dryRun");
    return policy;
}

// "serial": true (the station's next number) or a first number; false without one.
bool SerialWanted(const json& body, std::optional<uint64_t>& first) {
    // `first` is set only when a number is given. {"serial": 500} returns true with first = 500,
    // {"serial": true} returns true and leaves `first` empty, and false, null or no field returns
    // false.
    const auto found = body.find("serial");
    if (found == body.end() || found->is_null() || (found->is_boolean() && !found->get<bool>()))
        return false;
    if (found->is_boolean()) return true;
    // The parser marks whole numbers from 0 up as unsigned, so -5 and 1.5 are refused while 0 is a
    // valid first number.
    if (!found->is_number_unsigned())
        throw BadRequest("'serial' is true (the next number) or a whole number from 0 up");
    first = found->get<uint64_t>();
    return true;
}

// An id of 0 writes no id line, so the client's Last-Event-ID stays at the last numbered event.
// dump() without an indent stays on one line and escapes line breaks inside strings, so the data
// cannot end the event early.
std::string Sse(const std::string& event, const json& data, size_t id) {
    std::string text = id ? "id: " + std::to_string(id) + "\n" : "";
    return text + "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

Console::Console(const station::ConsoleSettings& serve, Guard guard)
    : m_serve(serve),
      m_guard(std::move(guard)),
      m_imageDir(serve.imageDir),
      m_uploads(serve.maxUpload),
      m_production(serve.record),
      m_serials(serve.serialFile) {}

// An entry of the settings may hold several ports separated by commas. An empty result means that
// no --port was given, which CheckPort and /api/ports take as every port of the machine.
std::vector<std::string> Console::ServedPorts() const {
    std::vector<std::string> ports;
    for (const std::string& entry : m_serve.ports) {
        size_t start = 0;
        while (start <= entry.size()) {
            // Without a further comma find gives npos; the min turns it into the end of the entry,
            // so the last piece needs no case of its own and comma + 1 cannot wrap to 0. "a,,b"
            // gives the pieces 0-1, 2-2 (empty, skipped) and 3-4, then start = 5 ends the loop.
            const size_t comma = std::min(entry.find(',', start), entry.size());
            if (comma > start) ports.push_back(entry.substr(start, comma - start));
            start = comma + 1;
        }
    }
    return ports;
}

// Ports are compared as text, so another path to the same device is refused unless it is listed
// itself. Handlers call this before they start a job, so a job holds only ports that passed.
void Console::CheckPort(const std::string& port) const {
    std::vector<std::string> served = ServedPorts();
    // The machine's ports are read anew on each call, so an adapter plugged in while the console
    // runs is found without a restart.
    if (served.empty())
        for (const station::SerialPortInfo& info : station::ListSerialPorts(station::SysfsRoot()))
            served.push_back(info.path);
    if (std::find(served.begin(), served.end(), port) == served.end())
        throw station::Refusal(
            "portNotServed",
            "'" + station::Printable(port) +
                "' is not a port this console serves "
                "(the --port ports, or without --port the machine's serial ports)");
}

// Finds the image by file name or upload id, loads it, and gives it back under the client's name.
// Used for upload summaries, /api/image and /api/program alike, so their rules and refusals are
// the same.
LoadedImage Console::LoadNamed(const json& source, const std::string& format,
                               station::Memory memory) {
    if (!source.is_object()) throw BadRequest("an image is {\"file\": NAME} or {\"upload\": ID}");
    LoadedImage loaded;
    std::string path;
    // When both are given, 'file' wins and 'upload' is not looked at.
    if (source.contains("file")) {
        loaded.name = TextField(source, "file", "");
        // A file name becomes a path through Resolve and is not joined to the directory here; an
        // upload's path comes from the store.
        path = m_imageDir.Resolve(loaded.name);
    } else {
        const std::string id = TextField(source, "upload", "");
        const std::optional<UploadStore::Found> found = m_uploads.Find(id);
        if (!found)
            throw station::Refusal(
                "noUpload", "no upload '" + station::Printable(id) + "' (upload the image again)");
        loaded.name = found->name;
        path = found->path;
    }
    try {
        loaded.image = station::LoadImage(path, FormatOf(format), memory);
    } catch (const station::Failure& failure) {
        // The client knows the image by its name, never by where the console keeps it.
        std::string message = failure.what();
        // Replaces each occurrence and searches on behind the inserted name, so a name that
        // contains the path could not loop forever. With path "/img/a.hex" and name "a.hex",
        // "/img/a.hex: bad line" becomes "a.hex: bad line" and the search resumes at 5.
        for (size_t at = message.find(path); at != std::string::npos;
             at = message.find(path, at + loaded.name.size()))
            message.replace(at, path.size(), loaded.name);
        // Status and kind are carried over, so the rewritten failure maps to the same HTTP status
        // and token.
        throw station::Failure(failure.status(), message, failure.kind());
    }
    // Whatever is made from the image later, such as a summary, then shows the client's name too.
    loaded.image.path = loaded.name;
    return loaded;
}

// A slot is reserved, filled as the body arrives, and then either discarded or kept. The bytes go
// straight to the file, so a large upload does not sit in memory. Its throws rely on the Guarded
// call in MountImages.
void Console::ReceiveUpload(const Request& req, Response& res,
                            const httplib::ContentReader& reader) {
    std::string name = req.has_param("name") ? req.get_param_value("name") : "upload";
    // The name is only a label: the bytes go to slot.path, whatever the client calls them. It is
    // cut to 100 bytes before Printable sees it.
    name = station::Printable(name.substr(0, 100));
    const UploadStore::Slot slot = m_uploads.Reserve();
    std::ofstream out(slot.path, std::ios::binary | std::ios::trunc);
    uintmax_t bytes = 0;
    const auto write = [&out, &bytes](const char* data, size_t size) {
        out.write(data, static_cast<std::streamsize>(size));
        bytes += size;
        // A failed write returns false, which stops the read instead of taking in the rest of the
        // upload.
        return static_cast<bool>(out);
    };
    // The gate in Mount can judge a Content-Length but not the size of a chunked body, so the
    // limit is enforced again while the bytes arrive.
    const bool received = ReceiveBody(req, res, reader, m_serve.maxUpload, write);
    // Closed before the check below: closing flushes the last buffered bytes, and a full disk may
    // show only then.
    out.close();
    if (!received || !out || bytes == 0) {
        m_uploads.Discard(slot);
        // ReceiveBody has already written the refusal; throwing here would replace it with a less
        // exact one.
        if (!received) return;
        if (bytes == 0) throw BadRequest("the upload is empty");
        throw station::Refusal("io", "the upload could not be stored");
    }
    // Must come before LoadNamed, which looks the upload up by its id in the same store.
    m_uploads.Keep(slot, name, bytes);
    json summary;
    try {
        // Page size 0 stands for none given, as in /api/image.
        summary = station::ImageSummary(
            LoadNamed({{"upload", slot.id}}, "auto", station::Memory::Flash).image, 0);
    } catch (const station::Failure& failure) {
        // Kept: a format given later may read it (a binary that starts like text).
        Send(res, station::HttpStatusOf(KindOf(failure)),
             {{"upload", slot.id},
              {"name", name},
              {"error", KindOf(failure)},
              {"message", failure.what()},
              {"status", failure.status()}});
        // The answer carries an error status and the upload's id together, so the client can ask
        // again with another format without sending the bytes a second time.
        return;
    }
    Send(res, 201, {{"upload", slot.id}, {"name", name}, {"summary", summary}});
}

// Test and count happen under one lock, so two requests cannot both take the last place. Each true
// needs exactly one ReleaseStream with the same address.
bool Console::TakeStream(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_streamMutex);
    // The order of the tests keeps the map small: when all streams are taken, m_streams[address]
    // is not evaluated, so a refused new address leaves no zero entry behind.
    if (m_streamCount >= kMaxStreams || m_streams[address] >= kMaxStreamsPerAddress) return false;
    ++m_streamCount;
    ++m_streams[address];
    return true;
}

void Console::ReleaseStream(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_streamMutex);
    --m_streamCount;
    // The entry goes with the address's last stream, so the map holds only addresses that have one
    // open.
    if (--m_streams[address] == 0) m_streams.erase(address);
}

// The handlers capture `this`, so the console must outlive the serving of requests. The gate set
// here runs before every route, including those added by the three Mount methods at the end.
void Console::Mount(httplib::Server& server) {
    // Resources come from the console itself or not at all: inline scripts and styles do not run,
    // so page code belongs in its own files, and a new kind of resource, such as a font, needs its
    // own directive.
    server.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    server.set_pre_routing_handler([this](const Request& req, Response& res) {
        // Closes the connection because the request's body has not been read at this point and
        // would otherwise be taken for the next request. Handled stops the routing, so no handler
        // runs after a refusal.
        const auto refuse = [&](const std::string& kind, const std::string& message) {
            station::ErrorLine("telvaro serve: refused " + req.method + " " +
                               station::Printable(req.path) + " from " + req.remote_addr + ": " +
                               message);
            Refuse(res, kind, message);
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        };
        // Checked for pages and reads as well, not just for changes. The Guard's checks return the
        // problem as text, and an empty text lets the request go on.
        std::string problem = m_guard.CheckHost(req.get_header_value("Host"));
        if (!problem.empty()) return refuse("foreignHost", problem);
        // Decided by the method alone, so a query such as POST /api/info counts as a change too.
        const bool changes = req.method != "GET" && req.method != "HEAD";
        if (changes) {
            problem = m_guard.CheckOrigin(req.get_header_value("Origin"));
            if (!problem.empty()) return refuse("foreignOrigin", problem);
        }
        // rfind from position 0 tests for a prefix. Pages are exempt because a browser cannot add
        // the token's header when it opens an address; the page's own scripts can add it to their
        // API calls.
        if (req.path.rfind("/api/", 0) == 0) {
            problem = m_guard.CheckToken(req.get_header_value("X-Telvaro-Token"));
            if (!problem.empty())
                return refuse(req.has_header("X-Telvaro-Token") ? "tokenWrong" : "tokenMissing",
                              problem);
        }
        // ReceiveBody knows only chunked framing, so a body framed as "gzip, chunked" would count
        // as none and its bytes would stay on the connection.
        if (req.has_header("Transfer-Encoding") &&
            !IsChunked(req.get_header_value("Transfer-Encoding")))
            return refuse("badRequest",
                          "a body is sent with Content-Length or chunked, "
                          "nothing else");
        if (req.has_header("Content-Length")) {
            // Judged by its value: leading zeros are allowed, anything but digits is not.
            const std::string length = req.get_header_value("Content-Length");
            // "000123" leaves the digits "123"; for "0" nothing but zeros is found, the min gives
            // the length, and the digits are empty.
            const size_t first = std::min(length.find_first_not_of('0'), length.size());
            const std::string digits = length.substr(first);
            if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
                return refuse("badRequest", "the Content-Length is not a decimal number");
            // 18 digits fit into 64 bits, so stoull cannot overflow once longer values are refused
            // by their length. The "0" in front lets empty digits read as 0.
            if (digits.size() > 18 || std::stoull("0" + digits) > m_serve.maxUpload)
                return refuse("tooLarge",
                              "the request's body (" + station::Printable(digits.substr(0, 40)) +
                                  " bytes) is larger than " + std::to_string(m_serve.maxUpload) +
                                  " bytes (--max-upload)");
        }
        // A page of another site may post only the simple types; these two it cannot.
        const std::string type = req.get_header_value("Content-Type");
        // A Content-Length of 0, or none, means no body, so an empty DELETE or a cancel needs no
        // Content-Type.
        const bool hasBody =
            req.has_header("Transfer-Encoding") ||
            req.get_header_value("Content-Length").find_first_not_of('0') != std::string::npos;
        // JSON is matched as a prefix to let "application/json; charset=utf-8" through; the binary
        // type must match exactly.
        if (changes && hasBody && type.rfind("application/json", 0) != 0 &&
            type != "application/octet-stream")
            return refuse("contentType",
                          "the body must be application/json (or application/octet-stream "
                          "for an image)");
        // Unhandled means that the gate has no objection and the normal routing goes on.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The last resort for what Guarded does not catch. Rethrowing is the way to look inside an
    // exception_ptr; something that is not a std::exception keeps the text "unknown failure".
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
        std::string what = "unknown failure";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        Refuse(res, "software", "the console failed: " + what);
    });
    server.set_error_handler([](const Request& req, Response& res) {
        // httplib calls this for error statuses that handlers set as well, so a refusal already
        // written must be left alone. Only answers without a body, such as an unknown path, get
        // one here.
        if (!res.body.empty()) return;
        if (res.status == 413)
            Refuse(res, "tooLarge", "the request's body is too large (--max-upload)");
        else if (res.status == 404)
            Refuse(res, "notFound", station::Printable(req.path) + ": no such page or API");
        else
            Send(res, res.status,
                 station::FailureJson("badRequest", "HTTP status " + std::to_string(res.status),
                                      station::ExitStatusOf("badRequest")));
    });
    for (size_t i = 0; i < kPageFileCount; ++i) {
        const PageFile& file = kPageFiles[i];
        // `file` refers to an element of kPageFiles and not to a loop variable, so the reference
        // stays good after the loop.
        const auto handler = [&file](const Request&, Response& res) {
            res.set_content(reinterpret_cast<const char*>(file.data), file.size, file.type);
        };
        server.Get(file.path, handler);
        // The start page has two addresses, its own and "/".
        if (std::string(file.path) == "/index.html") server.Get("/", handler);
    }
    MountQueries(server);
    MountImages(server);
    MountJobs(server);
}

// Adds the routes that report settings and ports, and the three short device queries that share
// one wrapper.
void Console::MountQueries(httplib::Server& server) {
    server.Get(
        "/api/config", Guarded([this](const Request&, Response& res) {
            // A null serialFile tells the client that none is set, which an empty string would
            // leave open to doubt.
            Send(res, 200,
                 {{"version", TELVARO_VERSION},
                  {"ports", ServedPorts()},
                  {"imageDir", m_imageDir.Given()},
                  {"maxUpload", m_serve.maxUpload},
                  {"tokenRequired", m_guard.TokenRequired()},
                  {"serialFile", m_serials.file().empty() ? json() : json(m_serials.file())}});
        }));
    server.Get("/api/serial", Guarded([this](const Request&, Response& res) {
                   // 'next' is null when the store has no number to name. Numbers are reserved in
                   // /api/program, not here.
                   const std::optional<uint64_t> next = m_serials.Next();
                   Send(res, 200,
                        {{"next", next ? json(*next) : json()},
                         {"file", m_serials.file().empty() ? json() : json(m_serials.file())},
                         {"max", station::kMaxSerial}});
               }));
    // Joins two lists: the ports found on the machine, and the --port ports. With a and b found
    // and a and x served, the answer is a (served), b (not served) and x (served, without further
    // details).
    server.Get(
        "/api/ports", Guarded([this](const Request&, Response& res) {
            const std::vector<std::string> served = ServedPorts();
            json list = json::array();
            std::set<std::string> listed;
            for (const station::SerialPortInfo& port :
                 station::ListSerialPorts(station::SysfsRoot())) {
                json entry{{"path", port.path}, {"byId", port.byId}, {"driver", port.driver}};
                // The 'usb' member is left out for a port without a vendor id, so its presence
                // alone tells a USB adapter.
                if (!port.vendorId.empty())
                    entry["usb"] = {{"vendorId", port.vendorId},
                                    {"productId", port.productId},
                                    {"manufacturer", port.manufacturer},
                                    {"product", port.product},
                                    {"serial", port.serial}};
                // Follows CheckPort's rule, so the list agrees with what a request may use.
                entry["served"] = served.empty() || std::find(served.begin(), served.end(),
                                                              port.path) != served.end();
                listed.insert(port.path);
                list.push_back(entry);
            }
            // A served port that was not found, such as an unplugged adapter, still appears,
            // because CheckPort accepts it.
            for (const std::string& port : served)
                if (!listed.count(port))
                    list.push_back(
                        {{"path", port}, {"byId", ""}, {"driver", ""}, {"served", true}});
            Send(res, 200, list);
        }));
    using Runner = std::function<json(Job&)>;
    // A short query: its arguments checked, run as a job holding the line, answered
    // when it ends.
    const auto query = [this](const std::string& kind, std::function<Runner(const json&)> prepare) {
        return WithBody(kMaxJsonBody, [this, kind, prepare](const Request&, const std::string& text,
                                                            Response& res) {
            const json body = Body(text);
            const std::string port = TextField(body, "port", "");
            CheckPort(port);
            const Runner run = prepare(body);
            std::string busy;
            auto job = m_jobs.Start(
                kind, {port},
                [run](Job& running) {
                    // The failure is turned into the job's result here, so the waiting request and
                    // anyone who reads the job later see the same outcome.
                    try {
                        running.Finish(run(running), true);
                    } catch (const station::Failure& failure) {
                        running.Finish(
                            station::FailureJson(failure.kind(), failure.what(), failure.status()),
                            false);
                    }
                },
                busy);
            // Start gives no job when the port is in use, and `busy` then holds the message for
            // the client.
            if (!job) return Refuse(res, "lineBusy", busy);
            // The job is not stopped when the wait runs out: the client gets 202 with the job's
            // summary and can follow it under /api/jobs.
            if (!job->WaitFinished(kQueryWait)) return Send(res, 202, job->Summary());
            const json summary = job->Summary();
            // `summary` must hold 'state' and 'result', as operator[] on a const json does not add
            // a missing member. `result` refers into it, so `summary` has to stay alive until the
            // answer is sent.
            const json& result = summary["result"];
            const bool named =
                result.is_object() && result.contains("error") && result["error"].is_string();
            // A done job gives 200; a failed one gives the HTTP status of the kind its result
            // names, or 502 when the result has no 'error' text.
            Send(res,
                 summary["state"] == "done" ? 200
                 : named ? station::HttpStatusOf(result["error"].get<std::string>())
                         : 502,
                 result);
        });
    };
    server.Post("/api/info", query("info", [](const json& body) -> Runner {
                    const Target target{TextField(body, "port", ""), Via(body)};
                    const int address = IntField(body, "address", 0, 253, {});
                    // Copies by [=] are needed: the job can outlast the request when the wait ends
                    // in 202, and `body` is gone by then.
                    return [=](Job& job) { return Info(job, target, address); };
                }));
    server.Post("/api/state", query("state", [](const json& body) -> Runner {
                    const Target target{TextField(body, "port", ""), Via(body)};
                    const int address = IntField(body, "address", 0, 253, {});
                    return [=](Job& job) { return State(job, target, address); };
                }));
    // Both addresses are required, while 'force' is false unless given. The address change is the
    // longest of the three queries, and its 10 s of retries fit well within kQueryWait.
    server.Post("/api/set-address", query("set-address", [](const json& body) -> Runner {
                    const Target target{TextField(body, "port", ""), Via(body)};
                    const int from = IntField(body, "oldAddress", 0, 253, {});
                    const int to = IntField(body, "newAddress", 0, 253, {});
                    const bool force = BoolField(body, "force");
                    return [=](Job& job) { return SetAddress(job, target, from, to, force); };
                }));
}

// Adds the routes that list images, summarise one, and take uploads.
void Console::MountImages(httplib::Server& server) {
    server.Get("/api/images", Guarded([this](const Request&, Response& res) {
                   Send(res, 200, {{"imageDir", m_imageDir.Given()}, {"files", m_imageDir.List()}});
               }));
    server.Get("/api/image", Guarded([this](const Request& req, Response& res) {
                   // The query is put into the same form that a POST body uses, so LoadNamed
                   // serves both.
                   json source = json::object();
                   if (req.has_param("file"))
                       source["file"] = req.get_param_value("file");
                   else if (req.has_param("upload"))
                       source["upload"] = req.get_param_value("upload");
                   else
                       throw BadRequest("give ?file=NAME (in --image-dir) or ?upload=ID");
                   const std::string format =
                       req.has_param("format") ? req.get_param_value("format") : "auto";
                   // 0 stands for no page size given; a client cannot send it, as the accepted
                   // range starts at 1.
                   int pageSize = 0;
                   if (req.has_param("pageSize")) {
                       const std::optional<long> number =
                           station::ParseNumber(req.get_param_value("pageSize"), 1, 65535);
                       if (!number) throw BadRequest("'pageSize' is not a number from 1 to 65535");
                       pageSize = static_cast<int>(*number);
                   }
                   Send(res, 200,
                        station::ImageSummary(
                            LoadNamed(source, format, station::Memory::Flash).image, pageSize));
               }));
    // WithBody would collect the whole upload in memory, so this route passes the reader on
    // itself. Guarded's handler type has no reader; the lambda captures it and leaves its own two
    // parameters, the same req and res, unnamed.
    server.Post("/api/uploads", [this](const Request& req, Response& res,
                                       const httplib::ContentReader& reader) {
        Guarded([&](const Request&, Response&) { ReceiveUpload(req, res, reader); })(req, res);
    });
}

// Adds the routes that start long work, follow or cancel it, and read or reset the production
// record.
void Console::MountJobs(httplib::Server& server) {
    // 202 says that the job was accepted, not how it ends; the answer carries the addresses where
    // the client finds its state and its events.
    const auto started = [](Response& res, const std::shared_ptr<Job>& job) {
        res.set_header("Location", "/api/jobs/" + std::to_string(job->id()));
        Send(
            res, 202,
            {{"job", job->id()}, {"events", "/api/jobs/" + std::to_string(job->id()) + "/events"}});
    };
    server.Post(
        "/api/scan", WithBody(kMaxJsonBody, [this, started](const Request&, const std::string& text,
                                                            Response& res) {
            const json body = Body(text);
            const Target target{TextField(body, "port", ""), Via(body)};
            CheckPort(target.port);
            // Without fields the scan covers 0 to 253 with 500 ms as its timeout. Both ends may be
            // equal, which names a single address.
            const int from = IntField(body, "from", 0, 253, 0),
                      to = IntField(body, "to", 0, 253, 253);
            const int timeoutMs = IntField(body, "timeoutMs", 1, 60000, 500);
            if (from > to)
                throw BadRequest("'from' " + std::to_string(from) + " is above 'to' " +
                                 std::to_string(to));
            std::string busy;
            auto job = m_jobs.Start(
                "scan", {target.port},
                [=](Job& running) {
                    try {
                        json result = Scan(running, target, from, to, timeoutMs);
                        // A scan that did not complete finishes as not done but keeps its result,
                        // so what was found is not lost.
                        running.Finish(result, result["complete"].get<bool>());
                    } catch (const station::Failure& failure) {
                        running.Finish(
                            station::FailureJson(failure.kind(), failure.what(), failure.status()),
                            false);
                    }
                },
                busy);
            if (!job) return Refuse(res, "lineBusy", busy);
            started(res, job);
        }));
    server.Post(
        "/api/program",
        WithBody(
            kMaxJsonBody, [this, started](const Request&, const std::string& text, Response& res) {
                const json body = Body(text);
                // Shared, because the job goes on using the request after this handler has
                // returned.
                auto request = std::make_shared<ProgramRequest>();
                const auto ports = body.find("ports");
                if (ports == body.end() || !ports->is_array() || ports->empty() ||
                    ports->size() > kMaxPorts)
                    throw BadRequest("'ports' is a list of 1 to 16 ports");
                for (const json& port : *ports) {
                    if (!port.is_string())
                        throw BadRequest("'ports' holds a port that is not a string");
                    // Ports are checked one at a time, before any image is loaded. The duplicate
                    // test compares with those accepted so far: for a, b, a the third is refused.
                    CheckPort(port.get<std::string>());
                    if (std::count(request->ports.begin(), request->ports.end(),
                                   port.get<std::string>()))
                        throw BadRequest("port " + station::Printable(port.get<std::string>()) +
                                         " is named twice");
                    request->ports.push_back(port.get<std::string>());
                }
                request->via = Via(body);
                request->entry = EntryOf(body);
                request->policy = PolicyOf(body);
                const std::string format = TextField(body, "format", "auto");
                // Null counts as absent, so a client may send both members at all times. One
                // 'format' applies to both images.
                if (body.contains("flash") && !body["flash"].is_null())
                    request->flash = LoadNamed(body["flash"], format, station::Memory::Flash);
                if (body.contains("eeprom") && !body["eeprom"].is_null())
                    request->eeprom = LoadNamed(body["eeprom"], format, station::Memory::Eeprom);
                std::vector<std::string> rules;
                // A null, or a list with anything but strings in it, makes get throw, which
                // Guarded answers as badRequest.
                if (body.contains("requireInfo"))
                    rules = body["requireInfo"].get<std::vector<std::string>>();
                request->requireInfo = station::ParseInfoRules(rules);
                std::optional<uint64_t> first;
                const bool numbered = SerialWanted(body, first);
                // A dry run may come without anything to write; otherwise at least one image or a
                // serial number is required.
                if (!request->flash && !request->eeprom && !numbered && !request->policy.dryRun)
                    throw BadRequest("nothing to write: give 'flash', 'eeprom' or 'serial'");
                // Asked before numbers are reserved, so that a request for a port in use does not
                // spend any. Start still has the last word, as another request may take a port in
                // between.
                std::string busy = m_jobs.Busy(request->ports);
                if (!busy.empty()) return Refuse(res, "lineBusy", busy);
                if (numbered) {
                    // Spent here, before any device is touched, and never handed out again.
                    request->serialAt = station::ParseSerialAt(TextField(body, "serialAt", ""));
                    // Asks for one number per port: three ports need three. It comes after the
                    // other checks, and its arguments are parsed before the call, so a malformed
                    // request spends none.
                    request->serial =
                        m_serials.Reserve(first, request->ports.size(), request->serialAt,
                                          BoolField(body, "restartSerial"), request->policy.dryRun);
                }
                auto job = m_jobs.Start(
                    "program", request->ports,
                    [this, request](Job& running) { RunProgram(running, *request, m_production); },
                    busy);
                if (!job) return Refuse(res, "lineBusy", busy);
                started(res, job);
            }));
    server.Get("/api/jobs", Guarded([this](const Request& req, Response& res) {
                   const std::string state = req.get_param_value("state");
                   // An empty 'state' is treated like an absent one.
                   if (!state.empty() && state != "running")
                       throw BadRequest("'state' is running, or absent for every job kept");
                   Send(res, 200, m_jobs.List(state == "running"));
               }));
    // Returns a shared_ptr, so the job stays alive while a handler or an event stream uses it. A
    // route that uses this must capture the digits of the id as its first group.
    const auto find = [this](const Request& req) {
        const std::string id = req.matches[1].str();
        // A number of 18 digits fits into a long long, so stoll cannot throw; a longer id is
        // answered as an unknown job.
        auto job = id.size() <= 18 ? m_jobs.Find(std::stoll(id)) : nullptr;
        if (!job) throw station::Refusal("noJob", "no job " + id.substr(0, 20));
        return job;
    };
    // Serves both DELETE and POST .../cancel. The body is not used, but WithBody reads it, so it
    // cannot be taken for the next request.
    const auto cancel =
        WithBody(kMaxJsonBody, [find](const Request& req, const std::string&, Response& res) {
            auto job = find(req);
            job->Cancel();
            // A short wait lets a job that stops quickly show its final state in the answer; a
            // slower one is reported as it stands and goes on stopping.
            job->WaitFinished(std::chrono::milliseconds(200));
            Send(res, 202, job->Summary());
        });
    server.Get(R"(/api/jobs/(\d+))", Guarded([find](const Request& req, Response& res) {
                   Send(res, 200, find(req)->Summary());
               }));
    server.Delete(R"(/api/jobs/(\d+))", cancel);
    server.Post(R"(/api/jobs/(\d+)/cancel)", cancel);
    server.Get(
        R"(/api/jobs/(\d+)/events)", Guarded([this, find](const Request& req, Response& res) {
            // Looked up before a stream is taken, so an unknown job costs no place.
            auto job = find(req);
            const std::string client = req.remote_addr;
            // The place is given back by the releaser passed to set_chunked_content_provider
            // below. Code added between the two must not return or throw, or the place would stay
            // taken.
            if (!TakeStream(client))
                return Refuse(res, "tooManyStreams",
                              "too many event streams are open (" + std::to_string(kMaxStreams) +
                                  ", " + std::to_string(kMaxStreamsPerAddress) +
                                  " per client); follow the job by GET /api/jobs/ID");
            struct Cursor {
                size_t seq = 0, version = 0;
                bool ended = false;
            };
            // The provider is called again and again for one stream, so its position lives outside
            // it, shared by whatever copies of the provider exist.
            auto cursor = std::make_shared<Cursor>();
            // A browser's event source sends this header when it reconnects, and the stream goes
            // on behind that event. Fewer than 9 digits keep stoul in range; other values are
            // ignored and the stream starts from 0.
            if (req.has_header("Last-Event-ID")) {
                const std::string last = req.get_header_value("Last-Event-ID");
                if (!last.empty() && last.size() < 9 &&
                    last.find_first_not_of("0123456789") == std::string::npos)
                    cursor->seq = std::stoul(last);
            }
            // Asks a proxy that knows this header to pass events on at once and not to collect
            // them.
            res.set_header("X-Accel-Buffering", "no");
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, job, cursor](size_t, httplib::DataSink& sink) {
                    // Ends the stream one call after 'end' was sent, or when Shutdown sets
                    // m_stopping.
                    if (cursor->ended || m_stopping.load()) {
                        sink.done();
                        return true;
                    }
                    // Waiting at most a second at a time bounds how long a shutdown or a closed
                    // connection goes unnoticed.
                    const Job::Update update =
                        job->WaitUpdate(cursor->seq, cursor->version, std::chrono::seconds(1));
                    std::string text;
                    for (const JobEvent& event : update.events)
                        text += Sse(event.name, event.data, event.seq);
                    for (const auto& [port, data] : update.progress) {
                        // Copied, because the port is added to it. Progress goes out without an
                        // id: a client that reconnects resumes by numbered events alone.
                        json entry = data;
                        entry["port"] = port;
                        text += Sse("progress", entry, 0);
                    }
                    cursor->seq = update.lastSeq;
                    cursor->version = update.progressVersion;
                    // Comes after the remaining events in the same text, so the client has them
                    // all before 'end' brings the final summary.
                    if (update.finished) {
                        text += Sse("end", job->Summary(), 0);
                        cursor->ended = true;
                    }
                    // A line that starts with a colon is a comment in an event stream, and clients
                    // skip it.
                    if (text.empty()) text = ": waiting\n\n";  // finds a closed connection
                    // False from a failed write ends the stream, and the releaser then gives its
                    // place back.
                    return sink.write(text.data(), text.size());
                },
                [this, client](bool) { ReleaseStream(client); });
        }));
    server.Get("/api/production", Guarded([this](const Request&, Response& res) {
                   Send(res, 200, m_production.Tally());
               }));
    server.Get("/api/production/record", Guarded([this](const Request&, Response& res) {
                   // Makes a browser save the record as a file instead of showing it.
                   res.set_header("Content-Disposition",
                                  "attachment; filename=\"production-record.jsonl\"");
                   res.set_content(m_production.Lines(), "application/x-ndjson");
               }));
    server.Delete("/api/production",
                  WithBody(kMaxJsonBody, [this](const Request&, const std::string&, Response& res) {
                      // The answer is the tally taken after the reset, so the client need not ask
                      // again.
                      m_production.Reset();
                      Send(res, 200, m_production.Tally());
                  }));
}

// Cancels first, waits for the jobs, ends the streams, then joins. The caller is held until the
// jobs are over.
void Console::Shutdown(const std::string& why) {
    const std::vector<std::shared_ptr<Job>> running = m_jobs.CancelAll();
    if (!running.empty())
        station::ErrorLine("telvaro serve: " + why + ": stopping " +
                           std::to_string(running.size()) +
                           " running job(s); each device is left by its job's policy");
    for (const auto& job : running) {
        // The jobs were cancelled together but are awaited in turn, each for at most 60 s, so
        // three that do not stop take up to 180 s here. A job still running after its wait is
        // logged with the state it has.
        job->WaitFinished(std::chrono::seconds(60));
        const json summary = job->Summary();
        const json& result = summary["result"];
        std::string line = "telvaro serve: job " + std::to_string(job->id()) + " (" + job->kind() +
                           ") " + summary["state"].get<std::string>();
        // Only results with a 'devices' list get more than the state: for each device its port and
        // the state it was left in, both of which must be strings.
        if (result.is_object() && result.contains("devices"))
            for (const json& device : result["devices"])
                line += "; " + device["port"].get<std::string>() + ": " +
                        device["left"].get<std::string>();
        station::ErrorLine(line);
    }
    // Set only now, so that open streams could still deliver the 'end' of the cancelled jobs. A
    // stream that is waiting notices it within about a second.
    m_stopping.store(true);
    m_jobs.JoinAll();
}

}  // namespace serve
