// The versions of test cases, written once and never changed: each with its steps,
// preconditions, SUT variant links and testers; and the preconditions of test sequence
// versions. Everything here runs on the caller's session, inside its transaction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "domain/duration/duration.h"
#include "domain/test/kind.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/engine.h"
#include "store/sqltime.h"

namespace qrv::store {

namespace json = qrv::platform::json;

// Row positions [from, to) of each key in rows sorted by that key.
template <class Row, class Key>
std::map<std::int64_t, std::pair<std::size_t, std::size_t>> runsBy(const std::vector<Row>& rows, Key key) {
    std::map<std::int64_t, std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto [it, inserted] = out.try_emplace(rows[i].*key, i, i + 1);
        if (!inserted) it->second.second = i + 1;
    }
    return out;
}

struct caseRow;

// A row of "test_case_versions".
struct caseVersionRow {
    std::int64_t ID = 0;
    std::int64_t TestCaseID = 0;
    int VersionNr = 0;
    std::string Description;
    std::int64_t Duration = 0;  // nanoseconds
    std::string Message;
    bool IsMinor = false;
    platform::timeutil::Time CreationDate;
    static sql::Mapping<caseVersionRow> SqlMapping();
};

// A row of "test_steps".
struct stepRow {
    std::int64_t ID = 0;
    std::int64_t TestCaseVersionID = 0;
    int StepIndex = 0;
    std::string Action;
    std::string ExpectedResult;
    static sql::Mapping<stepRow> SqlMapping();
};

// A row of "test_case_version_project_variants".
struct caseVersionSUTVariantRow {
    std::int64_t ID = 0;
    std::int64_t TestCaseVersion = 0;
    std::int64_t ProjectVariant = 0;
    static sql::Mapping<caseVersionSUTVariantRow> SqlMapping();
};

// A row of "test_case_version_testers".
struct caseVersionTesterRow {
    std::int64_t ID = 0;
    std::int64_t TestCaseVersion = 0;
    std::int64_t UserID = 0;
    static sql::Mapping<caseVersionTesterRow> SqlMapping();
};

// A variant linked to a case version, with the name of its SUT version.
struct linkedVariantRow {
    std::int64_t CaseVersion = 0;  // the row id of the case version linking it
    std::int64_t VariantID = 0;
    std::int64_t VersionID = 0;
    std::string VariantName;
    std::string VersionName;
    static sql::Mapping<linkedVariantRow> SqlMapping();
};

// Orders the rows by key(row) and keeps one row of each key: done here rather than by a
// statement's sorter and its table of distinct rows, which cost more than these few rows.
template <class Row, class Key>
void sortKeepingOnce(std::vector<Row>& rows, Key key) {
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
    rows.erase(std::unique(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) == key(b); }),
               rows.end());
}

// The variants linked to the case versions that `versions` (an SQL list of version row ids,
// with its parameters) selects, each once per version, in row-id order per version.
template <class... A>
std::expected<std::vector<linkedVariantRow>, sql::Error> linkedVariants(sql::Session& s, const std::string& versions,
                                                                        const A&... args) {
    std::vector<linkedVariantRow> rows;
    auto st = s.Select(rows,
                       "SELECT l.test_case_version AS case_version, v.id AS variant_id, "
                       "v.version_id AS version_id, v.name AS variant_name, pv.name AS version_name "
                       "FROM test_case_version_project_variants l "
                       "JOIN project_variants v ON v.id = l.project_variant "
                       "JOIN project_versions pv ON pv.id = v.version_id "
                       "WHERE l.test_case_version IN (" +
                           versions + ")",
                       args...);
    if (!st) return std::unexpected(st.error());
    sortKeepingOnce(rows, [](const linkedVariantRow& r) { return std::pair(r.CaseVersion, r.VariantID); });
    return rows;
}

// The SUT versions of one case version's linked variants (a run of linkedVariants' rows):
// grouped by SUT version in the order they first appear, each group in variant row-id order.
domain::test::SUTVersions sutVersionsOfVariants(std::vector<linkedVariantRow>::const_iterator from,
                                                std::vector<linkedVariantRow>::const_iterator to);

// The version of the row with its steps, preconditions, SUT versions and testers (its Case left
// empty).
std::expected<domain::test::CaseVersion, sql::Error> buildCaseVersion(sql::Session& s, const caseVersionRow& row);
// The versions of the rows, in their order, as buildCaseVersion gives each, in four statements
// however many there are: `versions` is SQL selecting the rows' ids, with its parameters.
std::expected<std::vector<domain::test::CaseVersion>, sql::Error> buildCaseVersions(
    sql::Session& s, const std::vector<caseVersionRow>& rows, const std::string& versions,
    const std::vector<sql::Value>& args);
// The preconditions, and the testers, of the case or sequence versions that `versions` (SQL
// selecting version row ids, with its parameters) selects, by version row id, in one statement
// each: the preconditions in row-id order, the testers by name.
std::expected<std::map<std::int64_t, json::List<domain::test::Precondition>>, sql::Error> preconditionsOfVersions(
    sql::Session& s, domain::test::TestKind kind, const std::string& versions, const std::vector<sql::Value>& args);
std::expected<std::map<std::int64_t, domain::test::Testers>, sql::Error> testersOfVersions(
    sql::Session& s, domain::test::TestKind kind, const std::string& versions, const std::vector<sql::Value>& args);

// Appends the versions of the list (newest first) beyond the count stored for the case: the
// first (list length − stored count) entries, the newest written first. A list shorter than
// the stored count is refused.
sql::Status saveVersions(sql::Session& s, const caseRow& row, const std::vector<domain::test::CaseVersion>& versions);
// Deletes every version row of the case (what hangs on them goes with them).
sql::Status deleteCaseVersionRows(sql::Session& s, std::int64_t caseRowID);

// The preconditions of a sequence version: one new row each, in list order.
sql::Status savePreconditionsSequence(sql::Session& s, std::int64_t sequenceVersionRowID,
                                      const std::vector<domain::test::Precondition>& preconditions);
// One precondition of a case version / of a sequence version by its row id; none gives an empty
// precondition and no error.
std::expected<domain::test::Precondition, sql::Error> getPreconditionCaseById(sql::Session& s, std::int64_t id);
std::expected<domain::test::Precondition, sql::Error> getPreconditionSequenceById(sql::Session& s, std::int64_t id);

// The row ids of the named users of a tester map (unknown names dropped, each user once).
std::expected<std::vector<std::int64_t>, sql::Error> testerUserRowIDs(sql::Session& s,
                                                                      const domain::test::Testers& testers);

}  // namespace qrv::store
