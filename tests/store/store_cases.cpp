// The store's guarantees, the same on every backend: numbers handed out once, never
// past 2^63-1, across processes and kill -9; record rows landing once however often
// they are delivered; the schema's version; refusals by name.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "run_tool.h"
#include "store/journal.h"
#include "store/store.h"
#include "store_backend.h"
#include "temp_files.h"

namespace {

namespace fs = std::filesystem;
using store::ErrorKind;
using storetest::TheBackend;

class StoreTest : public ::testing::Test {
protected:
    std::string m_url = TheBackend().NewUrl();
    std::unique_ptr<store::Store> m_db = store::Store::Open(m_url);
    testsupport::TempDir m_dir;
};

template <typename Body>
ErrorKind KindOf(Body body) {
    try {
        body();
    } catch (const store::Error& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no store::Error thrown";
    return ErrorKind::queryFailed;
}

store::ReserveRequest Request(const std::string& sequence, uint64_t count, uint64_t start) {
    return {store::NewKey(), sequence, count, start, "st1", "job1"};
}

store::Record SampleRecord(const std::string& key) {
    store::Record r;
    r.attemptKey = key;
    r.device = "dev-" + key;
    r.time = "2026-12-18T09:15:00Z";
    r.host = "bench1";
    r.port = "/dev/ttyUSB0";
    r.via = {3, 17};
    r.address = 5;
    r.entry = "address";
    r.info = "00ff10";
    r.image = "fw-2.4.hex";
    r.sha256 = "ab12";
    r.eepromImage = "ee.bin";
    r.eepromSha256 = "cd34";
    r.sequence = "vtx9";
    r.serial = 1234;
    r.serialWritten = true;
    r.result = "ok";
    r.status = 0;
    r.message = "it's \"quoted\"";
    r.bytes = 65536;
    r.retries = 2;
    r.seconds = 12.25;
    r.left = "device back in work mode";
    r.station = "st1";
    r.lot = "L7";
    r.operatorName = "anna";
    r.job = "job1";
    return r;
}

TEST_F(StoreTest, reservations_follow_each_other_and_a_repeated_key_returns_the_same_numbers) {
    EXPECT_EQ(m_db->NextNumber("vtx9"), std::nullopt);
    const store::ReserveRequest first = Request("vtx9", 3, 1000);
    const store::Reservation a = m_db->Reserve(first);
    const store::Reservation b = m_db->Reserve(Request("vtx9", 2, 5));  // start: new ones only
    EXPECT_EQ(a.first, 1000u);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(b.first, 1003u);
    const store::Reservation again = m_db->Reserve(first);
    EXPECT_EQ(again.first, 1000u);
    EXPECT_EQ(again.count, 3u);
    EXPECT_EQ(m_db->NextNumber("vtx9"), 1005u);
    EXPECT_EQ(m_db->FindReservation(first.id)->first, 1000u);
    EXPECT_EQ(m_db->FindReservation("no-such-key"), std::nullopt);
    EXPECT_EQ(m_db->Reserve(Request("other", 1, 7)).first, 7u);  // sequences are apart
}

TEST_F(StoreTest, reservations_racing_on_separate_connections_never_overlap) {
    constexpr int kConnections = 4, kRounds = 25;
    std::vector<std::vector<store::Reservation>> got(kConnections);
    {
        std::vector<std::thread> threads;
        for (int c = 0; c < kConnections; ++c)
            threads.emplace_back([&, c] {
                const std::unique_ptr<store::Store> db = store::Store::Open(m_url);
                for (int i = 0; i < kRounds; ++i)
                    got[c].push_back(db->Reserve(Request("race", 2, 1)));
            });
        for (std::thread& thread : threads) thread.join();
    }
    std::map<uint64_t, int> numbers;
    for (const auto& list : got)
        for (const store::Reservation& r : list)
            for (uint64_t n = r.first; n < r.first + r.count; ++n) ++numbers[n];
    EXPECT_EQ(numbers.size(), 2u * kConnections * kRounds);
    EXPECT_EQ(numbers.begin()->first, 1u);
    EXPECT_EQ(numbers.rbegin()->first, 2u * kConnections * kRounds);
}

TEST_F(StoreTest, requests_past_the_cap_or_without_sense_are_refused_and_reserve_nothing) {
    const uint64_t max = store::kMaxSerial;
    m_db->Reserve(Request("nearEnd", 2, max - 3));  // max-3, max-2
    struct Case {
        std::string sequence;
        uint64_t count, start;
        ErrorKind kind;
    } cases[] = {
        {"nearEnd", 3, 0, ErrorKind::sequenceExhausted},  // max-1, max, then past it
        {"fresh", store::kMaxReservation + 1, 1, ErrorKind::badSequence},
        {"fresh", 1, max + 1, ErrorKind::badSequence},
        {"fresh", 0, 1, ErrorKind::badSequence},
        {"", 1, 1, ErrorKind::badSequence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequence + " " + std::to_string(c.count) + " from " +
                     std::to_string(c.start));
        EXPECT_EQ(KindOf([&] { m_db->Reserve(Request(c.sequence, c.count, c.start)); }), c.kind);
    }
    EXPECT_EQ(m_db->NextNumber("nearEnd"), max - 1);
    EXPECT_EQ(m_db->NextNumber("fresh"), std::nullopt);
    // The last number is handed out once, and then nothing wraps to 0.
    EXPECT_EQ(m_db->Reserve(Request("nearEnd", 2, 0)).first, max - 1);
    EXPECT_EQ(m_db->NextNumber("nearEnd"), max + 1);
    EXPECT_EQ(KindOf([&] { m_db->Reserve(Request("nearEnd", 1, 0)); }),
              ErrorKind::sequenceExhausted);
}

TEST_F(StoreTest, a_record_lands_once_and_reads_back_with_every_field) {
    const store::Record full = SampleRecord("k1");
    store::Record sparse = SampleRecord("k2");
    sparse.via.clear();
    sparse.address.reset();
    sparse.image.reset();
    sparse.sha256.reset();
    sparse.eepromImage.reset();
    sparse.eepromSha256.reset();
    sparse.serial.reset();
    sparse.sequence.clear();
    sparse.error = "noReply";
    EXPECT_TRUE(m_db->AddRecord(full));
    EXPECT_TRUE(m_db->AddRecord(sparse));
    store::Record changed = full;
    changed.result = "failed";
    EXPECT_FALSE(m_db->AddRecord(changed));  // the key is there: the first row stays
    const std::vector<store::Record> rows = m_db->Records({});
    ASSERT_EQ(rows.size(), 2u);
    const nlohmann::json wanted[] = {nlohmann::json{{"k", full.attemptKey},
                                                    {"via", full.via},
                                                    {"address", *full.address},
                                                    {"image", *full.image},
                                                    {"ee", *full.eepromSha256},
                                                    {"serial", *full.serial},
                                                    {"written", true},
                                                    {"result", "ok"},
                                                    {"message", full.message},
                                                    {"seconds", 12.25},
                                                    {"operator", "anna"},
                                                    {"lot", "L7"},
                                                    {"left", full.left},
                                                    {"bytes", 65536}}};
    const store::Record& got = rows[0].attemptKey == "k1" ? rows[0] : rows[1];
    const nlohmann::json seen{{"k", got.attemptKey},
                              {"via", got.via},
                              {"address", got.address.value_or(-1)},
                              {"image", got.image.value_or("")},
                              {"ee", got.eepromSha256.value_or("")},
                              {"serial", got.serial.value_or(0)},
                              {"written", got.serialWritten},
                              {"result", got.result},
                              {"message", got.message},
                              {"seconds", got.seconds},
                              {"operator", got.operatorName},
                              {"lot", got.lot},
                              {"left", got.left},
                              {"bytes", got.bytes}};
    EXPECT_EQ(seen, wanted[0]);
    EXPECT_EQ(got.device, full.device);
    EXPECT_EQ(got.info, full.info);
    EXPECT_EQ(got.entry, full.entry);
    const store::Record& bare = rows[0].attemptKey == "k2" ? rows[0] : rows[1];
    EXPECT_TRUE(bare.via.empty());
    EXPECT_FALSE(bare.address || bare.image || bare.sha256 || bare.eepromImage || bare.serial);
    EXPECT_EQ(bare.error, std::optional<std::string>("noReply"));
}

TEST_F(StoreTest, a_spent_number_keeps_its_first_reason) {
    m_db->MarkSpent("vtx9", {5, 6}, "no device");
    m_db->MarkSpent("vtx9", {6, 7}, "run ended before closing");
    const std::vector<store::SpentNumber> spent = m_db->Spent("vtx9");
    ASSERT_EQ(spent.size(), 3u);
    EXPECT_EQ(spent[1].number, 6u);
    EXPECT_EQ(spent[1].reason, "no device");
    EXPECT_EQ(spent[2].reason, "run ended before closing");
    EXPECT_TRUE(m_db->Spent("other").empty());
}

TEST_F(StoreTest, reports_choose_records_by_time_lot_and_station) {
    const struct {
        const char* time;
        const char* station;
        const char* lot;
        const char* device;
        const char* result;
    } rows[] = {
        {"2026-12-18T08:59:59Z", "st1", "L1", "d1", "failed"},
        {"2026-12-18T09:00:00Z", "st1", "L1", "d1", "ok"},  // d1 again: one device
        {"2026-12-18T09:30:00Z", "st2", "L1", "d2", "failed"},
        {"2026-12-18T10:00:00Z", "st2", "L2", "d3", "ok"},
    };
    int n = 0;
    for (const auto& row : rows) {
        store::Record r = SampleRecord("r" + std::to_string(n++));
        r.time = row.time;
        r.station = row.station;
        r.lot = row.lot;
        r.device = row.device;
        r.result = row.result;
        if (r.result != "ok") r.error = "noReply";
        r.seconds = n;
        m_db->AddRecord(r);
    }
    const store::Report all = m_db->Summarize({});
    EXPECT_EQ(all.attempts, 4u);
    EXPECT_EQ(all.devices, 3u);
    EXPECT_EQ(all.devicesGood, 2u);
    const store::Report shift =
        m_db->Summarize({"2026-12-18T09:00:00Z", "2026-12-18T10:00:00Z", "", ""});
    EXPECT_EQ(shift.attempts, 2u);
    EXPECT_EQ(shift.good, 1u);
    EXPECT_EQ(m_db->Summarize({"", "", "L1", "st2"}).attempts, 1u);
    EXPECT_EQ(m_db->Summarize({"", "", "L2", ""}).attempts, 1u);
    EXPECT_EQ(m_db->Summarize({"", "", "", "st1"}).devices, 1u);
}

TEST(StoreOpenTest, the_schema_is_made_once_and_a_newer_one_is_refused_by_name) {
    const std::string url = TheBackend().NewUrl();
    store::Store::Open(url)->Reserve(Request("vtx9", 1, 10));
    EXPECT_EQ(store::Store::Open(url)->SchemaVersion(), store::kSchemaVersion);
    EXPECT_EQ(store::Store::Open(url)->NextNumber("vtx9"), 11u);  // reopening keeps the data
    TheBackend().Execute(url, "INSERT INTO schema_migrations (version, time_utc) VALUES (" +
                                  std::to_string(store::kSchemaVersion + 1) + ", 'later')");
    try {
        store::Store::Open(url);
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const store::Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::schemaTooNew);
        EXPECT_NE(std::string(error.what()).find("version 2, newer than this program's 1"),
                  std::string::npos)
            << error.what();
    }
}

TEST(StoreOpenTest, stations_opening_a_fresh_store_together_make_its_schema_once) {
    const std::string url = TheBackend().NewUrl();
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            try {
                if (store::Store::Open(url)->SchemaVersion() == store::kSchemaVersion) ++opened;
            } catch (const store::Error& error) {
                ADD_FAILURE() << error.what();
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(opened, 4);
}

TEST(StoreOpenTest, a_store_down_at_start_is_refused_by_name_without_its_password) {
    const std::string url = TheBackend().DownUrl();
    try {
        store::Store::Open(url);
        ADD_FAILURE() << "opened " << url;
    } catch (const store::Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::storeUnreachable);
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
}

// Each record line of a journal file, by attempt key, counted.
std::map<std::string, int> JournalKeys(const std::string& path) {
    std::map<std::string, int> keys;
    std::istringstream lines(testsupport::ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json value = nlohmann::json::parse(line);
        if (value.contains("record")) ++keys[value["record"]["attemptKey"].get<std::string>()];
    }
    return keys;
}

TEST_F(StoreTest, journal_delivery_lands_each_line_once_however_often_it_runs) {
    const std::string path = (m_dir / "journal").string();
    {
        store::Journal journal(path);
        EXPECT_EQ(KindOf([&] { store::Journal second(path); }), ErrorKind::journalBusy);
        for (const char* key : {"a", "b", "c"}) journal.Recorded(SampleRecord(key));
        m_db->AddRecord(SampleRecord("b"));  // reached the store before the run broke off
        EXPECT_EQ(journal.Pending(), 3u);
    }
    testsupport::WriteFile(path, testsupport::ReadFile(path) + "{\"record\":{\"attem");  // torn
    store::Journal journal(path);
    const store::Delivery first = journal.Deliver(*m_db);
    EXPECT_EQ(first.records, 2u);
    EXPECT_EQ(first.duplicates, 1u);
    EXPECT_EQ(journal.Pending(), 0u);
    journal.Add(*m_db, SampleRecord("d"));  // reaches the store at once
    journal.Recorded(SampleRecord("e"));    // and this one does not
    const store::Delivery second = journal.Deliver(*m_db);
    EXPECT_EQ(second.records, 1u);  // neither what was marked delivered nor "d" again
    EXPECT_EQ(second.duplicates, 0u);
    EXPECT_EQ(m_db->Records({}).size(), 5u);
    EXPECT_EQ(JournalKeys(path).size(), 5u);
}

TEST_F(StoreTest, a_journal_with_a_broken_line_is_refused_whole_and_sends_nothing) {
    const std::string path = (m_dir / "journal").string();
    const char* broken[] = {
        "not json\n",
        "[1,2]\n",
        "{\"record\":{\"attemptKey\":5}}\n",
        "{\"reserving\":{\"id\":\"x\"}}\n",
        "{\"delivered\":\"far\"}\n",
    };
    for (const char* line : broken) {
        SCOPED_TRACE(line);
        {
            store::Journal journal(path);
            journal.Recorded(SampleRecord("fine"));
        }
        testsupport::WriteFile(path, testsupport::ReadFile(path) + line);
        store::Journal journal(path);
        EXPECT_EQ(KindOf([&] { journal.Deliver(*m_db); }), ErrorKind::journalFailed);
        EXPECT_TRUE(m_db->Records({}).empty());
        fs::remove(path);
    }
}

TEST_F(StoreTest, the_next_run_spends_the_numbers_a_run_ended_without_closing_left_unused) {
    const std::string path = (m_dir / "journal").string();
    store::ReserveRequest lost = Request("vtx9", 4, 100);
    {
        store::Journal journal(path);
        journal.Reserving(lost);
        const store::Reservation numbers = m_db->Reserve(lost);  // 100..103
        journal.Reserved(numbers);
        store::Record one = SampleRecord("one");
        one.serial = 101;
        journal.Recorded(one);  // the run dies here: never in the store, never closed
        journal.Reserving(Request("vtx9", 2, 0));  // and this one never reached the store
    }
    store::Journal journal(path);
    const store::ReserveRequest mine = Request("vtx9", 1, 0);
    journal.Reserving(mine);  // this run's own reservation stays open
    const store::Delivery delivery = journal.Deliver(*m_db);
    EXPECT_EQ(delivery.records, 1u);
    EXPECT_EQ(delivery.reservations, 2u);
    EXPECT_EQ(delivery.spent, 3u);
    std::vector<uint64_t> spent;
    for (const store::SpentNumber& s : m_db->Spent("vtx9")) {
        spent.push_back(s.number);
        EXPECT_EQ(s.reason, "run ended before closing");
    }
    EXPECT_EQ(spent, (std::vector<uint64_t>{100, 102, 103}));
    EXPECT_EQ(journal.Pending(), 7u);  // nothing marked delivered while this run is open
    EXPECT_EQ(journal.Deliver(*m_db).spent, 0u);
}

// Every number from start to start + total - 1 is either in one record or spent, never
// both, never twice.
void ExpectEveryNumberOnce(store::Store& db, const std::string& sequence, uint64_t start,
                           uint64_t total) {
    std::map<uint64_t, int> seen;
    for (const store::Record& record : db.Records({}))
        if (record.serial && record.sequence == sequence) ++seen[*record.serial];
    for (const store::SpentNumber& spent : db.Spent(sequence)) ++seen[spent.number];
    EXPECT_EQ(seen.size(), total);
    for (const auto& [number, times] : seen) {
        EXPECT_EQ(times, 1) << number;
        EXPECT_GE(number, start);
        EXPECT_LT(number, start + total);
    }
}

std::vector<std::string> StationArgs(const std::string& url, const std::string& journal,
                                     const std::string& station, uint64_t count,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args{url, journal, station, "vtx9", std::to_string(count), "5000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST_F(StoreTest, four_stations_at_once_get_distinct_numbers_with_no_gap_but_the_spent) {
    std::vector<std::unique_ptr<testsupport::Tool>> stations;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "st" + std::to_string(i);
        stations.push_back(std::make_unique<testsupport::Tool>(
            STORE_STATION, StationArgs(m_url, (m_dir / name).string(), name, 40,
                                       {"--absent", "2", "--fail-every", "7"})));
    }
    for (auto& station : stations) {
        const std::optional<testsupport::ToolResult> result = station->Wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 0) << result->err;
    }
    EXPECT_EQ(m_db->Records({}).size(), 4u * 38);
    EXPECT_EQ(m_db->Spent("vtx9").size(), 4u * 2);
    ExpectEveryNumberOnce(*m_db, "vtx9", 5000, 160);
}

TEST_F(StoreTest, a_station_whose_store_is_down_at_start_reserves_nothing_and_says_why) {
    const std::string journal = (m_dir / "st1").string();
    const testsupport::ToolResult down =
        testsupport::RunTool(STORE_STATION, StationArgs(TheBackend().DownUrl(), journal, "st1", 4));
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("storeUnreachable"), std::string::npos) << down.err;
    EXPECT_EQ(down.err.find("secret"), std::string::npos) << down.err;
    EXPECT_EQ(down.out, "");  // no reservation, no device
    EXPECT_EQ(testsupport::ReadFile(journal), "");
}

TEST_F(StoreTest, a_station_killed_mid_run_repeats_nothing_and_its_next_run_delivers_all_once) {
    const std::string journal = (m_dir / "st1").string();
    testsupport::Tool peer(STORE_STATION, StationArgs(m_url, (m_dir / "st2").string(), "st2", 40,
                                                      {"--pause-ms", "5"}));
    {
        testsupport::Tool victim(STORE_STATION,
                                 StationArgs(m_url, journal, "st1", 40, {"--pause-ms", "20"}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (std::string out = victim.OutSoFar(); std::count(out.begin(), out.end(), '\n') < 6 &&
                                                  std::chrono::steady_clock::now() < deadline;
             out = victim.OutSoFar())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        victim.Signal(SIGKILL);
        const std::optional<testsupport::ToolResult> killed = victim.Wait();
        ASSERT_TRUE(killed);
        EXPECT_EQ(killed->status, 128 + SIGKILL);
    }
    const std::optional<testsupport::ToolResult> peerDone = peer.Wait();
    ASSERT_TRUE(peerDone);
    EXPECT_EQ(peerDone->status, 0) << peerDone->err;
    const testsupport::ToolResult next =
        testsupport::RunTool(STORE_STATION, StationArgs(m_url, journal, "st1", 10));
    EXPECT_EQ(next.status, 0) << next.err;
    const std::map<std::string, int> lines = JournalKeys(journal);
    std::map<std::string, int> rows;
    for (const store::Record& record : m_db->Records({"", "", "", "st1"}))
        ++rows[record.attemptKey];
    EXPECT_EQ(rows, lines);  // each line of the journal once in the store, nothing else
    const uint64_t total = *m_db->NextNumber("vtx9") - 5000;
    EXPECT_EQ(total, 90u);
    ExpectEveryNumberOnce(*m_db, "vtx9", 5000, total);
}

}  // namespace
