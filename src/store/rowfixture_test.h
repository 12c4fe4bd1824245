// Test helper of the protocol and task store tests: a migrated database filled with owners,
// projects, test cases and test sequences written straight into their tables, so that these
// tests rest on no other store.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sql/sql.h"
#include "store/testutil_test.h"

namespace qrv::store::testing {

// Each helper writes through Exec, directly or by way of Insert, and a failed statement throws
// std::runtime_error, so a test stops at its broken setup instead of at a later check. Parents
// come before children, as each returned id feeds the next call: User or Group, then Project, then
// Case or Sequence, then the versions and their preconditions.
class RowFixture {
public:
    RowFixture() : engine_(MigratedEngine(dir_.root())) {}

    platform::sql::Engine& engine() { return engine_; }
    const TempInstall& dir() const { return dir_; }

    // A user (with its owner row); gives the row id.
    std::int64_t User(const std::string& name) {
        // The owners table hands out the id and the users row takes it over: if the owner gets 7,
        // the user is 7 too. Group does the same.
        std::int64_t id = Insert("INSERT INTO owners (name) VALUES (?)", {name});
        Exec("INSERT INTO users (id, name, display_name, email) VALUES (?, ?, ?, ?)",
             {id, name, name, name + "@example.org"});
        return id;
    }
    // A group (with its owner row).
    std::int64_t Group(const std::string& name) {
        std::int64_t id = Insert("INSERT INTO owners (name) VALUES (?)", {name});
        Exec("INSERT INTO \"groups\" (id, name) VALUES (?, ?)", {id, name});
        return id;
    }
    std::int64_t Project(std::int64_t owner, const std::string& name, const std::string& image = "") {
        return Insert("INSERT INTO projects (owner_id, name, image, visibility) VALUES (?, ?, ?, 1)",
                      {owner, name, image});
    }
    std::int64_t Case(std::int64_t project, const std::string& name) {
        return Insert("INSERT INTO test_cases (project_id, name) VALUES (?, ?)", {project, name});
    }
    std::int64_t CaseVersion(std::int64_t testCase, int nr) {
        return Insert("INSERT INTO test_case_versions (test_case_id, version_nr) VALUES (?, ?)",
                      {testCase, std::int64_t{nr}});
    }
    std::int64_t CasePrecondition(std::int64_t version, const std::string& content) {
        // The version id is bound twice, first to look up the case it belongs to and then as
        // test_version, so the caller need not pass the case.
        return Insert(
            "INSERT INTO test_case_preconditions (test_case, test_version, content) "
            "VALUES ((SELECT test_case_id FROM test_case_versions WHERE id = ?), ?, ?)",
            {version, version, content});
    }
    std::int64_t Sequence(std::int64_t project, const std::string& name) {
        return Insert("INSERT INTO test_sequences (project_id, name) VALUES (?, ?)", {project, name});
    }
    std::int64_t SequenceVersion(std::int64_t sequence, int nr) {
        return Insert("INSERT INTO test_sequence_versions (test_sequence_id, version_nr) VALUES (?, ?)",
                      {sequence, std::int64_t{nr}});
    }
    std::int64_t SequencePrecondition(std::int64_t version, const std::string& content) {
        return Insert("INSERT INTO test_sequence_preconditions (test_version, content) VALUES (?, ?)",
                      {version, content});
    }

    void Exec(const std::string& sql, const std::vector<platform::sql::Value>& args = {}) {
        auto r = engine_.Run([&](platform::sql::Session& s) { return s.ExecValues(sql, args); });
        if (!r) throw std::runtime_error(sql + ": " + r.error().Text());
    }
    // Takes the highest id in the table as that of the new row. This holds for a single row whose
    // id the database assigns; a statement that sets a lower id itself would get the wrong one
    // back.
    std::int64_t Insert(const std::string& sql, const std::vector<platform::sql::Value>& args) {
        Exec(sql, args);
        return Scalar("SELECT MAX(id) FROM " + tableOf(sql));
    }
    // Reads the first column of the first row and ignores the rest; a result without rows throws.
    std::int64_t Scalar(const std::string& sql, const std::vector<platform::sql::Value>& args = {}) {
        auto r = engine_.Run([&](platform::sql::Session& s) { return s.RowsValues(sql, args); });
        if (!r) throw std::runtime_error(sql + ": " + r.error().Text());
        if (r->empty()) throw std::runtime_error(sql + ": no row");
        auto v = r->front().Get<std::int64_t>(0);
        if (!v) throw std::runtime_error(sql + ": " + v.error().Text());
        return *v;
    }

private:
    // For "INSERT INTO owners (name) ..." the prefix is 12 characters long and the next space is
    // at 18, which leaves "owners". The statement must therefore start with exactly this prefix,
    // in capitals and with single spaces.
    static std::string tableOf(const std::string& insert) {
        // "INSERT INTO <table> ("
        std::size_t start = std::string("INSERT INTO ").size();
        return insert.substr(start, insert.find(' ', start) - start);
    }

    // Must stay declared before engine_: members are initialised in this order, and the engine is
    // opened on the root of this directory. Destruction runs in reverse, so the engine goes first.
    TempInstall dir_;
    platform::sql::Engine engine_;
};

}  // namespace qrv::store::testing
