// A station's local journal: what a run hands to the store is first appended here, one
// JSON line each, synced, so that a store down mid-run or a killed run loses nothing.
// Deliver sends the pending lines to the store; a line delivered twice lands once (the
// store's keys), so delivery may be repeated after any failure. One run holds the
// journal at a time (an exclusive lock on the file itself); the object serves one thread
// at a time.
#pragma once

#include <set>
#include <string>

#include "store/store.h"

namespace store {

struct Delivery {
    size_t records = 0;       // rows the store did not have yet
    size_t duplicates = 0;    // rows it had already
    size_t reservations = 0;  // runs that ended without closing, closed now
    size_t spent = 0;         // their unused numbers, recorded as spent
};

class Journal {
public:
    // Opens (creates) and locks path. Throws Error: journalFailed, journalBusy.
    explicit Journal(const std::string& path);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Each appends one line and syncs it before returning. Throw journalFailed.
    // Reserving: before asking the store, so that numbers reserved by a run killed
    // right after are found again by request.id.
    void Reserving(const ReserveRequest& request);
    void Reserved(const Reservation& reservation);
    void Recorded(const Record& record);
    // Recorded, then the row added to the store; throws the store's error when it could
    // not be added (the line stays pending for Deliver).
    void Add(Store& store, const Record& record);
    // The run is over: every number of the reservation is accounted for in the store.
    void Closed(const Reservation& reservation);

    // Delivers every pending line: records, then the reservations of runs that ended
    // without closing (their numbers without a record are marked spent, reason "run
    // ended before closing"). Marks the journal delivered when all went. Throws the
    // store's errors; what was not delivered stays pending.
    Delivery Deliver(Store& store);
    // Lines not delivered yet.
    size_t Pending() const;

private:
    void Append(const std::string& line);

    std::string m_path;
    int m_fd = -1;
    long long m_openedAt = 0;         // lines from here on belong to this run
    std::set<std::string> m_inStore;  // attempt keys this run saw reach the store
};

}  // namespace store
