// The contract suites of the stores: each typed suite runs one set of cases against the SQL store
// on a fresh database and against its in-memory fake (store/fakes), so that the fakes the handler
// tests use cannot drift from what the system does. A backend of a suite holds the store and sets
// up in its own way what the store's operations presuppose: rows for the SQL store, nothing or
// the fake's own set-up for a fake.
#pragma once

#include <cstdint>
#include <map>
#include <expected>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "store/rowfixture_test.h"

namespace qrv::store::contract {

// Names the cases of a suite after their backend ("Sql", "Fake").
struct BackendName {
    template <class B>
    static std::string GetName(int) {
        return B::kName;
    }
};

// Owners and projects as plain rows, each made once, for the SQL backends.
class SqlRows {
public:
    testing::RowFixture rows;

    std::int64_t User(const std::string& name) {
        if (auto it = owners_.find(name); it != owners_.end()) return it->second;
        return owners_[name] = rows.User(name);
    }
    std::int64_t Group(const std::string& name) {
        if (auto it = owners_.find(name); it != owners_.end()) return it->second;
        return owners_[name] = rows.Group(name);
    }
    // The project of a user owner (made when unknown).
    std::int64_t Project(const domain::id::ProjectID& id) {
        const std::string key = id.Owner() + "/" + id.Project();
        if (auto it = projects_.find(key); it != projects_.end()) return it->second;
        return projects_[key] = rows.Project(User(id.Owner()), id.Project());
    }

private:
    std::map<std::string, std::int64_t> owners_;
    std::map<std::string, std::int64_t> projects_;
};

// The value of a result the case needs; an error fails the case (at the caller's line) and gives
// an empty value.
template <class T>
    requires(!std::is_void_v<T>)
T ok(std::expected<T, domain::errs::Error> r, std::source_location where = std::source_location::current()) {
    if (r) return std::move(*r);
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << r.error().Text();
    return T{};
}
inline void done(const domain::errs::Status& st, std::source_location where = std::source_location::current()) {
    if (!st) ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << st.error().Text();
}

}  // namespace qrv::store::contract
