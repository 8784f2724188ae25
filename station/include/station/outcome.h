// The outcome table: every way an operation of the station ends, listed once, with its
// token (the "error" of a JSON failure), its phrase, the tool's exit status, the
// console's HTTP status and a hint for the operator. The tool's text and JSON, the
// console's API and page, and the manual's list of outcomes all take them from here.
#pragma once

#include <vtx/comport.h>
#include <vtx/dvbcomm.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/failure.h"

namespace vtx {
struct ProgramResult;
}

namespace station {

struct Outcome {
    const char* token;   // "noReply"
    const char* phrase;  // "no reply"
    int exitStatus;      // the tool's (sysexits.h; an interruption: 128 + its signal)
    int httpStatus;      // the console's answer to a request that ends this way
    const char* hint;    // what the operator may do about it ("" when nothing)
};

// Every row, in the order the manual lists them.
const std::vector<Outcome>& Outcomes();

// The row of a token; an unknown token is the "software" row.
const Outcome& OutcomeOf(const std::string& token);
const Outcome& OutcomeOf(vtx::PortError error);
const Outcome& OutcomeOf(vtx::LinkError error);
// A job's failure: the failing exchange's row when an exchange failed (a collision on
// the entry command is a collision, a lost reply no reply), else the job's own row.
const Outcome& OutcomeOf(const vtx::ProgramResult& result);

// The exit status of a token's row, and of a failed exchange.
int ExitStatusOf(const std::string& token);
int ExitStatusOf(vtx::LinkError error);
int HttpStatusOf(const std::string& token);

// The token of an exit status for a failure that names none ("usage", "badImage", ...).
std::string KindOfStatus(int status);

// A failure named by its row: the row's exit status, the token as its kind.
Failure Refusal(const std::string& token, const std::string& message);

// The JSON failure object: { "error": kind, "message", "status" }; an empty kind is
// the status's.
nlohmann::json FailureJson(const std::string& kind, const std::string& message, int status);

}  // namespace station
