// One view of the project, test case and test sequence row look-ups of their stores, on the
// caller's session, for the protocol and task stores, which treat cases and sequences alike.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/id/id.h"
#include "platform/sql/sql.h"
#include "store/engine.h"

namespace qrv::store::testrows {

// What the stores read of a row of "projects".
struct Project {
    std::int64_t id = 0;
    std::int64_t ownerID = 0;
    std::string name;
    std::string image;
};

// What the stores read of a row of "test_cases" or "test_sequences".
struct Test {
    std::int64_t id = 0;
    std::int64_t projectRowID = 0;
    std::string name;
};

// The project row id of the owner's project; nullopt when the owner has none of that name. A
// missing owner fails with "no owner with name %#v".
std::expected<std::optional<std::int64_t>, sql::Error> ProjectRowID(sql::Session& s, const domain::id::ProjectID& id);
// The same; a missing project fails with "no project with name %#v".
std::expected<std::int64_t, sql::Error> RequireProjectRowID(sql::Session& s, const domain::id::ProjectID& id);
// The project row with that id; nullopt when there is none (0 finds nothing).
std::expected<std::optional<Project>, sql::Error> ProjectByID(sql::Session& s, std::int64_t id);

// The test case (isCase) or test sequence row of the id's project and exact name; the case
// flag of the id plays no part. A missing owner or project fails as RequireProjectRowID does;
// a missing test is nullopt.
std::expected<std::optional<Test>, sql::Error> TestByID(sql::Session& s, const domain::id::TestID& id, bool isCase);
// The row of that row id; nullopt when there is none (0 finds nothing).
std::expected<std::optional<Test>, sql::Error> TestByRowID(sql::Session& s, std::int64_t rowID, bool isCase);

// "no test case with name %#v" or "no test sequence with name %#v".
sql::Error MissingTest(const std::string& name, bool isCase);

}  // namespace qrv::store::testrows
