// The database under the store tests: each test executable gives one (SQLite files,
// or a throwaway PostgreSQL server), and the cases of store_cases.cpp run on it.
#pragma once

#include <string>

namespace storetest {

class Backend {
public:
    virtual ~Backend() = default;
    // The URL of a fresh, empty store.
    virtual std::string NewUrl() = 0;
    // Runs a statement on the store at url behind the program's back.
    virtual void Execute(const std::string& url, const std::string& sql) = 0;
    // A store that cannot be reached; where URLs carry a password, "secret" is in it.
    virtual std::string DownUrl() = 0;
};

Backend& TheBackend();

}  // namespace storetest
