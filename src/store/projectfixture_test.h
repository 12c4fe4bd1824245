// Test fixture of the project store's tests: a migrated database with a few users and a group,
// the store over it, and helpers that read rows directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/project/project.h"
#include "platform/timeutil/timeutil.h"
#include "store/labels_roles.h"
#include "store/projects_sql.h"
#include "store/testutil_test.h"
#include "store/users_sql.h"
#include "store/versions.h"

namespace qrv::store::testing {

// GoogleTest builds a new fixture object for each test, so every test starts from its own install
// and database, and rows left by one test are not seen by the next.
class ProjectStoreTest : public ::testing::Test {
protected:
    // The order of these members matters: the engine needs the root of the install, and the store
    // needs the engine. They are destroyed in reverse, so the install outlives whatever is built
    // on it.
    TempInstall install;
    sql::Engine e = MigratedEngine(install.root());
    projectsSQL projects{e};

    void SetUp() override {
        // Four users and one group make five rows in owners, since a user and a group each begin
        // with an owner row. Tests can use these names as project owners without further setup.
        for (const char* name : {"alice", "bob", "carol", "dave"}) addUser(name);
        addGroup("team");
    }

    // Owner and user rows written directly: hashing passwords would only cost time here.
    std::int64_t addUser(const std::string& name) {
        // Both rows are inserted in one transaction, and the first error ends the callback before
        // the second insert.
        auto r = e.Transact([&](sql::Session& s) -> std::expected<std::int64_t, sql::Error> {
            ownerRow o{.ID = 0, .Name = name};
            if (auto st = s.Insert("owners", o); !st) return std::unexpected(st.error());
            userRow u;
            // The user row takes over the id of its owner row, which Insert wrote into o in place
            // of the 0. The look-ups by member rely on the two ids being equal.
            u.ID = o.ID;
            u.Name = name;
            u.DisplayName = "Display " + name;
            u.Email = name + "@example.org";
            if (auto st = s.Insert("users", u); !st) return std::unexpected(st.error());
            return o.ID;
        });
        EXPECT_TRUE(r) << (r ? "" : r.error().Text());
        // ASSERT macros need a function that returns void, so a failure is recorded with EXPECT
        // and 0 is returned; the test goes on.
        return r.value_or(0);
    }
    std::int64_t addGroup(const std::string& name) {
        auto r = e.Transact([&](sql::Session& s) -> std::expected<std::int64_t, sql::Error> {
            ownerRow o{.ID = 0, .Name = name};
            if (auto st = s.Insert("owners", o); !st) return std::unexpected(st.error());
            groupRow g;
            g.ID = o.ID;
            g.Name = name;
            if (auto st = s.Insert("groups", g); !st) return std::unexpected(st.error());
            return o.ID;
        });
        EXPECT_TRUE(r) << (r ? "" : r.error().Text());
        return r.value_or(0);
    }

    static domain::project::Project makeProject(const std::string& owner, const std::string& name,
                                                domain::visibility::Visibility vis = domain::visibility::Public) {
        auto p = domain::project::NewProject(name, domain::id::ActorID(owner), "about " + name, vis);
        // A fixed date keeps projects comparable between runs.
        p.CreationDate = platform::timeutil::Time::FromUnix(1700000000);
        return p;
    }
    static std::shared_ptr<domain::project::Version> version(const std::string& name,
                                                             const std::vector<std::string>& variants) {
        auto v = std::make_shared<domain::project::Version>();
        v->Name = name;
        v->Variants = json::List<domain::project::Variant>::Make();
        for (const auto& n : variants) v->Variants.push_back(domain::project::Variant{n});
        return v;
    }

    void add(const domain::project::Project& p) {
        auto st = projects.Add(p);
        // ASSERT only leaves this helper, not the test that called it, so later lines of the test
        // still run after a failed add.
        ASSERT_TRUE(st) << st.error().Text();
    }
    domain::project::Project get(const std::string& owner, const std::string& name) {
        auto r = projects.Get(domain::id::ProjectID(domain::id::ActorID(owner), name));
        EXPECT_TRUE(r) << (r ? "" : r.error().Text());
        // A store error and a missing project both end here with a default project, so the caller
        // can go on without dereferencing an empty result.
        if (!r || !*r) {
            ADD_FAILURE() << "no project " << owner << "/" << name;
            return {};
        }
        return **r;
    }

    std::int64_t projectRowID(const std::string& owner, const std::string& name) {
        auto r = e.Read([&](sql::Session& s) {
            return lookupProjectRowID(s, domain::id::ProjectID(domain::id::ActorID(owner), name));
        });
        EXPECT_TRUE(r) << (r ? "" : r.error().Text());
        return r.value_or(0);
    }
    // The ids of a table's rows with that name (and project or version column, when given).
    std::vector<std::int64_t> idsNamed(const std::string& table, const std::string& name) {
        // SQL cannot bind a table name as an argument, so it is joined into the text, while name
        // is bound.
        auto rows = e.Run(
            [&](sql::Session& s) { return s.Rows("SELECT id FROM " + table + " WHERE name = ? ORDER BY id", name); });
        EXPECT_TRUE(rows);
        std::vector<std::int64_t> ids;
        if (rows) {
            for (const auto& r : *rows) ids.push_back(r.Get<std::int64_t>(0).value_or(-1));
        }
        return ids;
    }
    std::int64_t count(const std::string& table) {
        auto rows = e.Run([&](sql::Session& s) { return s.Rows("SELECT COUNT(*) FROM " + table); });
        EXPECT_TRUE(rows);
        // COUNT(*) gives one row even for an empty table, so front() is valid whenever the query
        // succeeded. The result -1 means failure and cannot be mistaken for an empty table's 0.
        return rows ? rows->front().Get<std::int64_t>(0).value_or(-1) : -1;
    }
};

}  // namespace qrv::store::testing
