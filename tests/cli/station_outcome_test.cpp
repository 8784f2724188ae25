// The outcome table: one row per token, the libraries' error records mapped onto it,
// and the manual's OUTCOMES section listing each row once with the same statuses.
#include <gtest/gtest.h>
#include <vtx/programmer.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "station/outcome.h"

namespace {

using station::OutcomeOf;

// Tokens go into a set, whose insert reports false for a token already there, so a repeated row
// fails by name. The exit statuses allowed are the fixed list below, in which 130 is 128 plus
// SIGINT's number 2; a row with a new status needs that list extended.
TEST(station_outcome, every_token_has_one_row_with_an_exit_and_an_http_status) {
    std::set<std::string> seen;
    const std::set<int> exits = {64, 65, 66, 69, 70, 73, 74, 77, 130};
    for (const station::Outcome& row : station::Outcomes()) {
        EXPECT_TRUE(seen.insert(row.token).second) << row.token << " is listed twice";
        EXPECT_TRUE(exits.count(row.exitStatus)) << row.token << ": " << row.exitStatus;
        EXPECT_GE(row.httpStatus, 400) << row.token;
        EXPECT_LT(row.httpStatus, 600) << row.token;
        EXPECT_STRNE(row.phrase, "") << row.token;
    }
    // A lookup by unknown token still yields a row, the "software" one, so callers can use the
    // result without testing for a miss.
    EXPECT_STREQ(OutcomeOf("no such token").token, "software");
}

TEST(station_outcome, the_libraries_records_map_onto_rows_of_their_own_tokens) {
    // The bounds 7 here and 13 below are written out, so an enumerator added behind them is
    // checked once the bound is raised.
    for (int value = 1; value <= 7; ++value) {
        const auto error = static_cast<vtx::PortError>(value);
        EXPECT_STREQ(OutcomeOf(error).token, vtx::Token(error)) << value;
    }
    for (int value = 1; value <= 13; ++value) {
        const auto error = static_cast<vtx::LinkError>(value);
        // Cancelled is the exception among the link errors: its row carries the token
        // "interrupted" instead of the library's own.
        const char* expected =
            error == vtx::LinkError::Cancelled ? "interrupted" : vtx::Token(error);
        EXPECT_STREQ(OutcomeOf(error).token, expected) << value;
    }
}

TEST(station_outcome, a_jobs_failure_is_named_by_the_failing_exchange_when_there_was_one) {
    using vtx::JobError;
    using vtx::LinkError;
    struct Case {
        JobError error;
        LinkError link;
        const char* token;
        int exit;
    };
    // NotAcknowledged with a link error takes the link's token (Collision gives "collision", 74)
    // and without one keeps its own. SeveralDevices keeps its own token even beside BadChecksum.
    const Case cases[] = {
        {JobError::NotAcknowledged, LinkError::Collision, "collision", 74},
        {JobError::NotAcknowledged, LinkError::NoReply, "noReply", 69},
        {JobError::NotAcknowledged, LinkError::None, "notAcknowledged", 69},
        {JobError::Link, LinkError::BadChecksum, "badChecksum", 74},
        {JobError::SeveralDevices, LinkError::BadChecksum, "severalDevices", 69},
        {JobError::LoaderOccupied, LinkError::None, "loaderOccupied", 69},
        {JobError::PageTooLong, LinkError::None, "pageTooLong", 64},
        {JobError::Cancelled, LinkError::Cancelled, "interrupted", 130},
        {JobError::NotLeft, LinkError::NoReply, "notLeft", 69},
        {JobError::GeometryChanged, LinkError::None, "geometryChanged", 74},
        {JobError::Refused, LinkError::None, "wrongDevice", 65},
        {JobError::NoLoader, LinkError::NoReply, "noLoader", 69},
    };
    for (const Case& c : cases) {
        vtx::ProgramResult result;
        result.error = c.error;
        result.link = c.link;
        EXPECT_STREQ(OutcomeOf(result).token, c.token) << vtx::Token(c.error);
        EXPECT_EQ(OutcomeOf(result).exitStatus, c.exit) << vtx::Token(c.error);
    }
}

// The rows of the manual's OUTCOMES table: token -> {exit, HTTP}.
std::map<std::string, std::pair<int, int>> ManualRows(std::multiset<std::string>& tokens) {
    // A page that cannot be opened yields no lines and so an empty map, which the caller's ASSERT
    // reports.
    std::ifstream page(VTX_SOURCE_DIR "/man/telvaro.1.scd");
    std::string line;
    bool inside = false;
    std::map<std::string, std::pair<int, int>> rows;
    while (std::getline(page, line)) {
        // Any first-level heading switches the section on or off; "## " does not match, so a
        // subsection stays inside.
        if (line.rfind("# ", 0) == 0) inside = line == "# OUTCOMES";
        if (!inside || line.rfind("|  ", 0) != 0) continue;
        // A row spans three lines, each with three leading characters to cut: token, exit status,
        // HTTP status. std::stoi throws when a number is missing, which fails the test.
        const std::string token = line.substr(3);
        std::string exit, http;
        std::getline(page, exit);
        std::getline(page, http);
        // The multiset keeps the repeats that the map would merge.
        tokens.insert(token);
        rows[token] = {std::stoi(exit.substr(3)), std::stoi(http.substr(3))};
    }
    return rows;
}

TEST(station_outcome, the_manual_lists_each_outcome_once_with_the_tables_statuses) {
    std::multiset<std::string> tokens;
    const auto rows = ManualRows(tokens);
    ASSERT_FALSE(rows.empty()) << "no OUTCOMES table in the manual";
    // Equal sizes together with one occurrence per token also rule out rows that the manual alone
    // has.
    EXPECT_EQ(rows.size(), station::Outcomes().size());
    for (const station::Outcome& row : station::Outcomes()) {
        EXPECT_EQ(tokens.count(row.token), 1u) << row.token;
        const auto found = rows.find(row.token);
        if (found == rows.end()) continue;
        EXPECT_EQ(found->second.first, row.exitStatus) << row.token;
        EXPECT_EQ(found->second.second, row.httpStatus) << row.token;
    }
}

}  // namespace
