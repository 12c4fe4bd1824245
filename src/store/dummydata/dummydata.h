// The demo data set: five users with passwords, three roles, a project testing an outside web
// search engine and one testing this system's own pages, with their test cases, test sequences
// and case protocols. It lives in memory only: built once when the process starts, read by no
// request, store or template, and never written to the database, so a fresh database holds none
// of it and no demo user can sign in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/json/json.h"

namespace qrv::store::dummydata {

// The outside search engine the first project tests (a name of the reserved example domain).
inline constexpr std::string_view kSearchEngine = "seekly.example";

struct DataSet {
    // "default", "admin", "orvintalesko", "perlaviken", "catorimbel", in that order.
    std::vector<domain::user::PasswordUser> Users;
    // "Supervisor", "Manager" and "Tester"; both projects hold these very role objects.
    platform::json::Map<domain::project::RoleName, std::shared_ptr<domain::project::Role>> Roles;
    // The SUT versions of the project "Quorvane", shared by it and its tests.
    domain::test::SUTVersions qrvVariants;
    // The search-engine project, then "Quorvane".
    std::vector<domain::project::Project> Projects;
    // Twelve cases of the search-engine project, then seventeen of "Quorvane".
    std::vector<domain::test::Case> Cases;
    // Four memberships that belong to no project.
    platform::json::Map<domain::id::ActorID, domain::project::UserMembership> UserMembers;
    // Three sequences of the search-engine project, then two of "Quorvane".
    std::vector<domain::test::Sequence> Sequences;
    // Thirty-two protocols of the search-engine project's cases.
    std::vector<domain::test::CaseExecutionProtocol> Protocols;
};

// Building blocks shared with the sample records: every permission flag set, and a fresh map of
// fresh SUT version records (each entry a version name and its variants, in order).
domain::project::Permissions AllFlags();
using VersionSet = std::vector<std::pair<std::string, std::vector<std::string>>>;
domain::test::SUTVersions FreshVersions(const VersionSet& set);

// A data set built afresh; its dates are read from the clock while it is built.
DataSet Build();

// The process's data set: built by the first call, which start-up makes before the server
// accepts requests; the same record afterwards, never changed.
const DataSet& Get();

}  // namespace qrv::store::dummydata
