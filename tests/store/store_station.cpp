// A station's run against the store, for the tests and the benchmark: delivers what its
// journal holds, reserves the numbers of all its devices in one transaction, records
// each device (journal first, then the store) and closes the run, marking the numbers
// no device received as spent. The devices are simulated: each takes --pause-ms.
// Prints "reserved FIRST COUNT", "device N SERIAL" per device and "done reconnects=N".
// Usage: store_station URL JOURNAL STATION SEQUENCE COUNT START [--pause-ms MS]
//        [--absent K] [--fail-every M]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "store/journal.h"
#include "store/store.h"

namespace {

struct Options {
    std::string url, journal, station, sequence;
    uint64_t count = 0, start = 0;
    int pauseMs = 0;
    uint64_t absent = 0;     // the last K devices are missing: their numbers are spent
    uint64_t failEvery = 0;  // every Mth device fails before its serial number is written
};

store::Record DeviceRecord(const Options& options, const std::string& job, uint64_t index,
                           uint64_t serial) {
    const bool failed = options.failEvery && (index + 1) % options.failEvery == 0;
    store::Record record;
    record.attemptKey = store::NewKey();
    record.device = options.station + "/" + std::to_string(index);
    record.time = "2026-12-18T09:00:00Z";
    record.host = "bench";
    record.port = "/dev/pts/" + std::to_string(index % 4);
    record.entry = "255";
    record.info = "0102";
    record.image = "fw.hex";
    record.sha256 = "00";
    record.sequence = options.sequence;
    record.serial = serial;
    record.serialWritten = !failed;
    record.result = failed ? "failed" : "ok";
    record.status = failed ? 69 : 0;
    if (failed) record.error = "noReply";
    record.bytes = 4096;
    record.seconds = 0.5;
    record.left = "device back in work mode";
    record.station = options.station;
    record.lot = "L1";
    record.operatorName = "op";
    record.job = job;
    return record;
}

int Run(const Options& options) {
    store::Journal journal(options.journal);
    const std::unique_ptr<store::Store> db = store::Store::Open(options.url);
    journal.Deliver(*db);
    const std::string job = store::NewKey();
    const store::ReserveRequest request{store::NewKey(), options.sequence, options.count,
                                        options.start,   options.station,  job};
    journal.Reserving(request);
    const store::Reservation numbers = db->Reserve(request);
    journal.Reserved(numbers);
    std::printf("reserved %llu %llu\n", static_cast<unsigned long long>(numbers.first),
                static_cast<unsigned long long>(numbers.count));
    std::fflush(stdout);
    const uint64_t present = numbers.count - std::min(options.absent, numbers.count);
    for (uint64_t i = 0; i < present; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
        const store::Record record = DeviceRecord(options, job, i, numbers.first + i);
        const char* note = "";
        try {
            journal.Add(*db, record);
        } catch (const store::Error& error) {
            if (error.kind() != store::ErrorKind::connectionLost) throw;
            note = " pending";  // in the journal: delivered at the end or by the next run
        }
        std::printf("device %llu %llu%s\n", static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(*record.serial), note);
        std::fflush(stdout);
    }
    std::vector<uint64_t> unused;
    for (uint64_t i = present; i < numbers.count; ++i) unused.push_back(numbers.first + i);
    db->MarkSpent(options.sequence, unused, "no device");
    journal.Closed(numbers);
    journal.Deliver(*db);
    std::printf("done reconnects=%d\n", db->Reconnects());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: store_station URL JOURNAL STATION SEQUENCE COUNT START "
                     "[--pause-ms MS] [--absent K] [--fail-every M]\n");
        return 64;
    }
    Options options{argv[1],
                    argv[2],
                    argv[3],
                    argv[4],
                    std::strtoull(argv[5], nullptr, 10),
                    std::strtoull(argv[6], nullptr, 10)};
    for (int i = 7; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (name == "--pause-ms")
            options.pauseMs = static_cast<int>(value);
        else if (name == "--absent")
            options.absent = value;
        else if (name == "--fail-every")
            options.failEvery = value;
    }
    try {
        return Run(options);
    } catch (const store::Error& error) {
        std::fprintf(stderr, "store_station: %s: %s\n", store::Token(error.kind()), error.what());
        return 1;
    }
}
