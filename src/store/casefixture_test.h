// Test helpers of the case, sequence and comment stores: a migrated database per test with
// owners, projects, SUT versions and labels written as plain rows, and builders of test values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/duration/duration.h"
#include "domain/id/id.h"
#include "domain/test/test.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/testutil_test.h"

namespace qrv::store::casetesting {

namespace test = domain::test;
namespace project = domain::project;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::TestID;

// GoogleTest builds a fresh fixture object for each test, so no rows carry over between tests.
// Member order matters: install must come before e, whose initializer reads install.root(), and on
// teardown the engine goes before the install it was opened in.
class CaseStoreFixture : public ::testing::Test {
protected:
    store::testing::TempInstall install;
    sql::Engine e = store::testing::MigratedEngine(install.root());

    template <class... A>
    std::int64_t exec(const std::string& statement, const A&... args) {
        // The statement and last_insert_rowid() run in one session because SQLite keeps that value
        // per connection. After a statement that inserts nothing, the result is the id of an
        // earlier insert, so use it only after an INSERT. A failure is recorded with EXPECT and
        // yields 0, and the test runs on.
        auto r = e.Run([&](sql::Session& s) -> std::expected<std::int64_t, sql::Error> {
            auto n = s.Exec(statement, args...);
            if (!n) return std::unexpected(n.error());
            return s.Rows("SELECT last_insert_rowid()")->front().template Get<std::int64_t>(0);
        });
        EXPECT_TRUE(r.has_value()) << statement << ": " << (r ? "" : r.error().Text());
        return r.value_or(0);
    }
    template <class... A>
    std::int64_t count(const std::string& query, const A&... args) {
        // Reads the first column of the first row, so the query has to return a row. A failed
        // query or an unreadable value gives -1, which no real count can equal.
        auto found = e.Run([&](sql::Session& s) { return s.Rows(query, args...); });
        EXPECT_TRUE(found.has_value()) << query << ": " << (found ? "" : found.error().Text());
        return found ? found->front().template Get<std::int64_t>(0).value_or(-1) : -1;
    }
    // The table name is joined into the SQL text because an identifier cannot be bound as a
    // parameter.
    std::int64_t rows(const std::string& table) { return count("SELECT COUNT(*) FROM " + table); }

    // An owner row and a user row of one id.
    std::int64_t addUser(const std::string& name) {
        // The id the database gave the owner is bound as the user's id too, and it is what
        // addProject expects as ownerID.
        std::int64_t id = exec("INSERT INTO owners (name) VALUES (?)", name);
        exec("INSERT INTO users (id, name, display_name, email, registration_date, is_admin) VALUES (?,?,?,?,?,0)", id,
             name, "Display " + name, name + "@example.org", std::string("2024-03-01 10:00:00"));
        return id;
    }
    // Returns the project's row id, which addSUTVersion and addLabel take as projectRowID.
    std::int64_t addProject(std::int64_t ownerID, const std::string& name) {
        return exec(
            "INSERT INTO projects (owner_id, name, description, image, visibility, creation_date) "
            "VALUES (?,?,?,?,1,?)",
            ownerID, name, std::string("about"), std::string(""), std::string("2024-01-01 00:00:00"));
    }
    std::int64_t addSUTVersion(std::int64_t projectRowID, const std::string& name,
                               const std::vector<std::string>& variants) {
        // The id is kept before the loop, as each variant insert returns an id of its own. With no
        // variants the version row stands alone.
        std::int64_t id = exec("INSERT INTO project_versions (project_id, name) VALUES (?,?)", projectRowID, name);
        for (const auto& v : variants) exec("INSERT INTO project_variants (version_id, name) VALUES (?,?)", id, v);
        return id;
    }
    std::int64_t addLabel(std::int64_t projectRowID, const std::string& name, const std::string& description = "",
                          const std::string& color = "ff0000") {
        return exec("INSERT INTO project_labels (project_id, name, description, color) VALUES (?,?,?,?)", projectRowID,
                    name, description, color);
    }
};

// The users "alice" and "bob" and alice's projects "shop" and "other".
class TwoProjectsFixture : public CaseStoreFixture {
protected:
    // Initializers run in declaration order after the base fixture is ready, so alice must stay
    // above the projects that use her id.
    std::int64_t alice = addUser("alice");
    std::int64_t bob = addUser("bob");
    std::int64_t shop = addProject(alice, "shop");
    std::int64_t other = addProject(alice, "other");
    // Names the same project as shop, but by owner and name as the stores take it, while shop is
    // the row id for plain SQL.
    ProjectID pid{ActorID("alice"), "shop"};
    ProjectID otherPid{ActorID("alice"), "other"};
};

// The names of the items (labels, cases, sequences), in their order.
std::vector<std::string> nameList(const auto& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
        // Items with a Name of their own are read directly, others through ->. The unused branch
        // is dropped at compile time, which works only because the auto parameter makes this a
        // template.
        if constexpr (requires { i.Name; }) out.push_back(i.Name);
        else out.push_back(i->Name);  // listed cases
    }
    return out;
}

inline platform::timeutil::Time at(std::int64_t unix) { return platform::timeutil::Time::FromUnix(unix); }

// Derives every field from nr so that versions can be told apart. For nr 3 the message is "message
// 3", IsMinor is false and CreationDate is 1700000003; an even nr such as 2 gives a minor version.
inline test::CaseVersion caseVersion(int nr, const std::string& description, int steps = 0) {
    test::CaseVersion v;
    v.VersionNr = nr;
    v.Description = description;
    v.Message = "message " + std::to_string(nr);
    v.IsMinor = nr % 2 == 0;
    v.Duration = domain::duration::Duration(std::int64_t{nr} * 60'000'000'000);
    v.CreationDate = at(1700000000 + nr);
    // Step indexes start at 1: steps = 2 gives "do 1" with index 1 and "do 2" with index 2. The
    // default of 0 leaves Steps empty.
    for (int i = 1; i <= steps; ++i) {
        v.Steps.push_back(
            test::Step{.Action = "do " + std::to_string(i), .ExpectedResult = "see " + std::to_string(i), .Index = i});
    }
    return v;
}

// Builds only the value and writes no row; addSUTVersion makes the stored counterpart.
inline std::shared_ptr<project::Version> sut(const std::string& name, const std::vector<std::string>& variants) {
    auto v = std::make_shared<project::Version>();
    v->Name = name;
    for (const auto& n : variants) v->Variants.push_back(project::Variant{.Name = n});
    return v;
}

inline std::shared_ptr<domain::user::User> tester(const std::string& name) {
    auto u = std::make_shared<domain::user::User>();
    u->Name = name;
    return u;
}

// A case whose versions are given oldest first (stored newest first, as the domain keeps them).
inline test::Case makeCase(const ProjectID& pid, const std::string& name, std::vector<test::CaseVersion> oldestFirst,
                           const std::vector<std::string>& labels = {}) {
    test::Case c;
    c.Name = name;
    c.Project = pid;
    for (const auto& l : labels) c.Labels.push_back(project::Label{.Name = l});
    // Reverses the versions: 1, 2, 3 go in and 3, 2, 1 are kept. Id is not set here.
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) c.TestCaseVersions.push_back(*it);
    return c;
}

}  // namespace qrv::store::casetesting
