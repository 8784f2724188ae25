// The store's cost per device on each backend: a run of 4 devices reserves its numbers
// in one transaction, records each device (journal line synced, then the row) and
// closes (delivery of what is pending, the delivered mark). Prints, per backend, the
// reservation per run, the record per device and the whole per device (goal: 5 ms on
// loopback). SQLite in a temporary file; PostgreSQL on a throwaway server, through its
// Unix socket and through 127.0.0.1. Each backend is measured three times on a fresh
// store and the fastest round printed: on a shared machine the others only add waiting.
// Usage: bench_store [DEVICES]   (default 400)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pg_server.h"
#include "store/journal.h"
#include "store/store.h"
#include "temp_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPorts = 4;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

store::Record DeviceRecord(uint64_t serial, const std::string& job) {
    store::Record r;
    r.attemptKey = store::NewKey();
    r.device = "d" + std::to_string(serial);
    r.time = "2026-12-18T09:00:00Z";
    r.host = "bench";
    r.port = "/dev/ttyUSB" + std::to_string(serial % kPorts);
    r.entry = "255";
    r.info = std::string(80, 'a');
    r.image = "fw-2.4.hex";
    r.sha256 = std::string(64, 'f');
    r.sequence = "vtx9";
    r.serial = serial;
    r.serialWritten = true;
    r.result = "ok";
    r.bytes = 65536;
    r.seconds = 9.5;
    r.left = "device back in work mode";
    r.station = "st1";
    r.lot = "L1";
    r.operatorName = "op";
    r.job = job;
    return r;
}

struct Figures {
    double reserve = 0, record = 0, close = 0, perDevice = 0;  // milliseconds
};

Figures MeasureOnce(const std::string& url, uint64_t devices) {
    testsupport::TempDir dir;
    Clock::duration reserving{}, recording{}, closing{};
    const auto begin = Clock::now();
    {
        store::Journal journal((dir / "journal").string());
        const std::unique_ptr<store::Store> db = store::Store::Open(url);
        for (uint64_t done = 0; done < devices; done += kPorts) {
            const std::string job = store::NewKey();
            auto t = Clock::now();
            const store::ReserveRequest request{store::NewKey(), "vtx9", kPorts, 1, "st1", job};
            journal.Reserving(request);
            const store::Reservation numbers = db->Reserve(request);
            journal.Reserved(numbers);
            reserving += Clock::now() - t;
            for (uint64_t i = 0; i < kPorts; ++i) {
                t = Clock::now();
                const store::Record record = DeviceRecord(numbers.first + i, job);
                journal.Add(*db, record);
                recording += Clock::now() - t;
            }
            t = Clock::now();
            journal.Closed(numbers);
            journal.Deliver(*db);
            closing += Clock::now() - t;
        }
    }
    const double runs = static_cast<double>(devices / kPorts);
    const double count = static_cast<double>(devices);
    return {Ms(reserving) / runs, Ms(recording) / count, Ms(closing) / runs,
            Ms(Clock::now() - begin) / count};
}

// new_url gives a fresh, empty store for each round.
template <typename NewUrl>
void Measure(const char* name, NewUrl new_url, uint64_t devices) {
    Figures best;
    for (int round = 0; round < 3; ++round) {
        const Figures figures = MeasureOnce(new_url(round), devices);
        if (round == 0 || figures.perDevice < best.perDevice) best = figures;
    }
    std::printf("%-22s %10.3f %12.3f %10.3f %12.3f\n", name, best.reserve, best.record, best.close,
                best.perDevice);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t devices =
        (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400) / kPorts * kPorts;
    if (devices == 0) {
        std::fprintf(stderr, "usage: bench_store [DEVICES]  (4 or more)\n");
        return 64;
    }
    std::printf("%llu devices in runs of %llu, best of 3 rounds; milliseconds\n",
                static_cast<unsigned long long>(devices), static_cast<unsigned long long>(kPorts));
    std::printf("%-22s %10s %12s %10s %12s\n", "backend", "reserve/run", "record/device",
                "close/run", "per device");
    try {
        testsupport::TempDir dir;
        Measure(
            "sqlite (file)",
            [&](int round) { return "sqlite:" + (dir / std::to_string(round)).string(); }, devices);
        testsupport::PgServer server(true);
        if (!server.ok()) {
            std::printf("postgresql: not measured: %s\n", server.problem().c_str());
            return 0;
        }
        Measure(
            "postgresql (socket)",
            [&](int round) { return server.NewDatabase("socket" + std::to_string(round)); },
            devices);
        Measure(
            "postgresql (127.0.0.1)",
            [&](int round) {
                const std::string name = "tcp" + std::to_string(round);
                server.NewDatabase(name);
                return server.TcpUrl(name);
            },
            devices);
    } catch (const store::Error& error) {
        std::fprintf(stderr, "bench_store: %s: %s\n", store::Token(error.kind()), error.what());
        return 1;
    }
    std::printf("goal: 5 ms per device or less on loopback\n");
    return 0;
}
