/*
 * Saves and reads the versions of test sequences with their preconditions, testers and listed
 * cases. A save counts the stored versions and inserts only the surplus at the front of the
 * newest-first list. A read takes SQL selecting sequence ids, nests it in one query per kind of
 * row and joins the results in memory by row id. Both work on the caller's session and stop at the
 * first error, so undoing a partly written save is up to the caller's transaction.
 */
#include "store/sequenceversions.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "store/cases_sql.h"
#include "store/caseversions.h"
#include "store/sequences_sql.h"

namespace qrv::store {

namespace test = domain::test;

// The fields are named as in the struct, while the SQL below uses the column names
// test_sequence_id and version_nr. A change to one has to be carried over to the other.
sql::Mapping<sequenceVersionRow> sequenceVersionRow::SqlMapping() {
    using R = sequenceVersionRow;
    return sql::Mapping<R>("test_sequence_versions")
        .Field("ID", &R::ID)
        .Field("TestSequenceID", &R::TestSequenceID)
        .Field("VersionNr", &R::VersionNr)
        .Field("Description", &R::Description)
        .Field("Message", &R::Message)
        .Field("IsMinor", &R::IsMinor)
        .Field("CreationDate", &R::CreationDate);
}

// One row per position, not per case: a case listed twice has two rows that differ in CaseIndex.
sql::Mapping<sequenceVersionCaseRow> sequenceVersionCaseRow::SqlMapping() {
    using R = sequenceVersionCaseRow;
    return sql::Mapping<R>("test_sequence_version_test_cases")
        .Field("Id", &R::Id)
        .Field("TestSequenceVersion", &R::TestSequenceVersion)
        .Field("TestCase", &R::TestCase)
        .Field("CaseIndex", &R::CaseIndex);
}

sql::Mapping<sequenceVersionTesterRow> sequenceVersionTesterRow::SqlMapping() {
    using R = sequenceVersionTesterRow;
    return sql::Mapping<R>("test_sequence_version_testers")
        .Field("ID", &R::ID)
        .Field("TestSequenceVersion", &R::TestSequenceVersion)
        .Field("UserID", &R::UserID);
}

namespace {

// Resolves all positions before inserting any, so an unknown case fails with no position written.
// CaseIndex is the zero-based place in the list: Pay, Login, Pay is stored as 0, 1, 2, with Pay
// looked up twice.
sql::Status saveSequenceVersionTestCases(sql::Session& s, std::int64_t versionRowID,
                                         const std::vector<test::ListedCase>& cases) {
    std::vector<sequenceVersionCaseRow> rows;
    rows.reserve(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case by its own identifier, not by an id it may carry.
        auto id = lookupCaseRowID(s, domain::id::NewTestID(cases[i]->Project, cases[i]->Name, true));
        if (!id) return std::unexpected(id.error());
        rows.push_back(
            {.Id = 0, .TestSequenceVersion = versionRowID, .TestCase = *id, .CaseIndex = static_cast<int>(i)});
    }
    return s.InsertAll("test_sequence_version_test_cases", rows);
}

// Links the version to user rows; the rows are made from the ids the look-up returns, not from the
// testers' names.
sql::Status saveTestersForSequenceVersion(sql::Session& s, std::int64_t versionRowID, const test::Testers& testers) {
    auto ids = testerUserRowIDs(s, testers);
    if (!ids) return std::unexpected(ids.error());
    std::vector<sequenceVersionTesterRow> rows;
    rows.reserve(ids->size());
    for (auto id : *ids) rows.push_back({.ID = 0, .TestSequenceVersion = versionRowID, .UserID = id});
    return s.InsertAll("test_sequence_version_testers", rows);
}

sql::Status saveSequenceVersion(sql::Session& s, const sequenceRow& seq, const test::SequenceVersion& v) {
    sequenceVersionRow row{.ID = 0,
                           .TestSequenceID = seq.Id,
                           .VersionNr = v.VersionNr,
                           .Description = v.Description,
                           .Message = v.Message,
                           .IsMinor = v.IsMinor,
                           .CreationDate = v.CreationDate};
    // Must come first: the insert puts the generated key into row.ID, until then 0, and the three
    // saves after it refer to the version by that key.
    if (auto st = s.Insert("test_sequence_versions", row); !st) return st;
    if (auto st = savePreconditionsSequence(s, row.ID, v.Preconditions); !st) return st;
    if (auto st = saveSequenceVersionTestCases(s, row.ID, v.Cases); !st) return st;
    return saveTestersForSequenceVersion(s, row.ID, v.Tester);
}

}  // namespace

// Relies on the list being newest first. With three versions passed and one stored, elements 0 and
// 1 are inserted and the last is taken to be the stored one. Stored versions are neither compared
// nor updated, so an edit to an old version has no effect here.
sql::Status saveSequenceVersions(sql::Session& s, const sequenceRow& row,
                                 const std::vector<test::SequenceVersion>& versions) {
    auto stored = s.Table("test_sequence_versions").Where("test_sequence_id = ?", row.Id).Count();
    if (!stored) return std::unexpected(stored.error());
    const auto count = static_cast<std::size_t>(*stored);
    // Also protects the loop bound below: the sizes are unsigned, so 1 - 2 would wrap round to a
    // huge count.
    if (versions.size() < count) {
        return sql::Fail(fmt::format("test sequence {} carries {} versions, fewer than the {} stored",
                                     QuoteName(row.Name), versions.size(), count));
    }
    // Inserts the newest first, so row ids need not rise with version numbers; reads have to sort
    // by version_nr.
    for (std::size_t i = 0; i < versions.size() - count; ++i) {
        if (auto st = saveSequenceVersion(s, row, versions[i]); !st) return st;
    }
    return {};
}

// `sequences` is a subquery selecting sequence ids and `args` its parameters. Each statement here
// contains it exactly once, so the same args fit them all. A sequence without versions gets no
// entry in the result, which callers must take as an empty list.
std::expected<std::map<std::int64_t, json::List<test::SequenceVersion>>, sql::Error> buildSequenceVersions(
    sql::Session& s, const domain::id::ProjectID& project, const std::string& sequences,
    const std::vector<sql::Value>& args, CaseVersionsRead read) {
    std::vector<sequenceVersionRow> rows;
    auto st = s.Select(rows,
                       "SELECT * FROM test_sequence_versions WHERE test_sequence_id IN (" + sequences +
                           ") ORDER BY test_sequence_id, version_nr DESC, id DESC",
                       args);
    if (!st) return std::unexpected(st.error());
    std::map<std::int64_t, json::List<test::SequenceVersion>> out;
    if (rows.empty()) return out;
    const std::string versions = "SELECT id FROM test_sequence_versions WHERE test_sequence_id IN (" + sequences + ")";
    auto pre = preconditionsOfVersions(s, test::TestKind::Sequence, versions, args);
    if (!pre) return std::unexpected(pre.error());
    auto testers = testersOfVersions(s, test::TestKind::Sequence, versions, args);
    if (!testers) return std::unexpected(testers.error());
    std::vector<sequenceVersionCaseRow> positions;
    st = s.Select(positions,
                  "SELECT * FROM test_sequence_version_test_cases WHERE test_sequence_version IN (" + versions +
                      ") ORDER BY test_sequence_version, case_index, id",
                  args);
    if (!st) return std::unexpected(st.error());
    // Every case listed, each built once; a case without versions (deleted) drops out, the
    // positions close up.
    const std::string listed =
        "SELECT test_case FROM test_sequence_version_test_cases WHERE test_sequence_version IN (" + versions + ")";
    std::vector<caseRow> caseRows;
    // IN yields each case row once, however many positions list it.
    st = s.Select(caseRows, "SELECT * FROM test_cases WHERE id IN (" + listed + ")", args);
    if (!st) return std::unexpected(st.error());
    auto built = buildCases(s, project, caseRows, listed, args, read);
    if (!built) return std::unexpected(built.error());
    // Every position and version listing a case shares its one copy.
    std::map<std::int64_t, test::ListedCase> cases;
    // The entries of built match caseRows by index. An empty one gets no key in the map, and that
    // makes the position loop below skip it.
    for (std::size_t i = 0; i < caseRows.size(); ++i) {
        if ((*built)[i]) cases.emplace(caseRows[i].Id, test::ListedCase(std::move(*(*built)[i])));
    }
    std::map<std::int64_t, json::List<test::ListedCase>> casesOfVersion;
    for (const auto& p : positions) {
        // The list is created before the case is looked up, so a version whose cases are all gone
        // still has one, empty.
        auto& list =
            casesOfVersion.try_emplace(p.TestSequenceVersion, json::List<test::ListedCase>::Make()).first->second;
        if (auto c = cases.find(p.TestCase); c != cases.end()) list.push_back(c->second);
    }

    for (const auto& row : rows) {
        test::SequenceVersion v;
        v.VersionNr = row.VersionNr;
        v.Description = row.Description;
        v.Message = row.Message;
        v.IsMinor = row.IsMinor;
        v.CreationDate = row.CreationDate;
        v.Preconditions = json::List<test::Precondition>::Make();
        // Moving out of the maps is fine because each version id occurs once in rows.
        if (auto it = pre->find(row.ID); it != pre->end()) v.Preconditions = std::move(it->second);
        v.Cases = json::List<test::ListedCase>::Make();
        if (auto it = casesOfVersion.find(row.ID); it != casesOfVersion.end()) v.Cases = std::move(it->second);
        v.Tester = test::Testers::Make();
        if (auto it = testers->find(row.ID); it != testers->end()) v.Tester = std::move(it->second);
        // Has to follow the filling of Cases, from which it works out the shared variants and
        // total duration: cases of 45, 90 and 45 minutes give 3 hours 0 minutes.
        test::UpdateInfo(v);
        // Rows arrive newest first within each sequence, so appending keeps that order.
        out.try_emplace(row.TestSequenceID, json::List<test::SequenceVersion>::Make())
            .first->second.push_back(std::move(v));
    }
    return out;
}

}  // namespace qrv::store
