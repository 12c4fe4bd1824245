/*
 * Saves and reads the versions of a test case together with their steps, preconditions, SUT
 * variants and testers. A save inserts the version row first, because the rows of its parts refer
 * to the id it gets, and writes just the versions beyond the number already stored. A read takes
 * version rows plus SQL selecting their ids, fetches each kind of part for the whole set at once,
 * groups the rows by version row id and moves them into the results. The precondition and tester
 * reads also serve test sequences, whose rows lie in tables of their own. The work runs on the
 * caller's session and stops at the first error, so undoing a half-written version is up to the
 * caller's transaction.
 */
#include "store/caseversions.h"

#include <algorithm>
#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

#include "store/cases_sql.h"
#include "store/users_sql.h"
#include "store/versions.h"

namespace qrv::store {

namespace test = domain::test;
namespace project = domain::project;

// The conditions in this file spell the columns as test_case_id and version_nr, so a field renamed
// here has to be followed there. Duration is a count of nanoseconds, written by saveVersion and
// turned back by buildCaseVersions.
sql::Mapping<caseVersionRow> caseVersionRow::SqlMapping() {
    using R = caseVersionRow;
    return sql::Mapping<R>("test_case_versions")
        .Field("ID", &R::ID)
        .Field("TestCaseID", &R::TestCaseID)
        .Field("VersionNr", &R::VersionNr)
        .Field("Description", &R::Description)
        .Field("Duration", &R::Duration)
        .Field("Message", &R::Message)
        .Field("IsMinor", &R::IsMinor)
        .Field("CreationDate", &R::CreationDate);
}

// StepIndex comes from the step itself and decides the order on reading; ID breaks ties.
sql::Mapping<stepRow> stepRow::SqlMapping() {
    using R = stepRow;
    return sql::Mapping<R>("test_steps")
        .Field("ID", &R::ID)
        .Field("TestCaseVersionID", &R::TestCaseVersionID)
        .Field("StepIndex", &R::StepIndex)
        .Field("Action", &R::Action)
        .Field("ExpectedResult", &R::ExpectedResult);
}

// Links a version to a single variant. The SUT version is not recorded, as it follows from the
// variant, so a SUT version named without variants leaves nothing behind.
sql::Mapping<caseVersionSUTVariantRow> caseVersionSUTVariantRow::SqlMapping() {
    using R = caseVersionSUTVariantRow;
    return sql::Mapping<R>("test_case_version_project_variants")
        .Field("ID", &R::ID)
        .Field("TestCaseVersion", &R::TestCaseVersion)
        .Field("ProjectVariant", &R::ProjectVariant);
}

// The link holds the user's row id, so the name and mail address shown are those the user has when
// the version is read.
sql::Mapping<caseVersionTesterRow> caseVersionTesterRow::SqlMapping() {
    using R = caseVersionTesterRow;
    return sql::Mapping<R>("test_case_version_testers")
        .Field("ID", &R::ID)
        .Field("TestCaseVersion", &R::TestCaseVersion)
        .Field("UserID", &R::UserID);
}

namespace {

// The row of both precondition tables ("test_case_preconditions", "test_sequence_preconditions").
struct preconditionRow {
    std::int64_t Id = 0;
    // The row id of the version, not its number.
    std::int64_t TestVersion = 0;
    std::string Content;
    // The table named here is that of the cases, but the functions below name the table themselves
    // on insert and look-up, which lets one mapping serve the sequences too.
    static sql::Mapping<preconditionRow> SqlMapping() {
        return sql::Mapping<preconditionRow>("test_case_preconditions")
            .Field("Id", &preconditionRow::Id)
            .Field("TestVersion", &preconditionRow::TestVersion)
            .Field("Content", &preconditionRow::Content);
    }
};

// A row of "test_case_preconditions", which also names its case row: the rows outlive the
// versions (protocols show their texts) and go with the case.
struct casePreconditionRow {
    std::int64_t Id = 0;
    // Keeps the row tied to its case once the version row that TestVersion refers to is gone.
    std::int64_t TestCase = 0;
    std::int64_t TestVersion = 0;
    std::string Content;
    // Used for saving. Reads go through preconditionRow, which has no field for the case.
    static sql::Mapping<casePreconditionRow> SqlMapping() {
        return sql::Mapping<casePreconditionRow>("test_case_preconditions")
            .Field("Id", &casePreconditionRow::Id)
            .Field("TestCase", &casePreconditionRow::TestCase)
            .Field("TestVersion", &casePreconditionRow::TestVersion)
            .Field("Content", &casePreconditionRow::Content);
    }
};

// These names are joined into SQL text, since a table name cannot be passed as a parameter.
constexpr const char* kCasePreconditions = "test_case_preconditions";
constexpr const char* kSequencePreconditions = "test_sequence_preconditions";

// The version's row id is handed on as TestVersion, so two preconditions of one version carry the
// same value.
test::Precondition preconditionFromRow(const preconditionRow& r) {
    return test::Precondition{.Id = r.Id, .TestVersion = r.TestVersion, .Content = r.Content};
}

// The preconditions go in multi-row statements, in list order (their row ids keep that order).
sql::Status savePreconditions(sql::Session& s, const char* table, std::int64_t versionRowID,
                              const std::vector<test::Precondition>& preconditions) {
    std::vector<preconditionRow> rows;
    rows.reserve(preconditions.size());
    // The id a precondition brings along is dropped and 0 is set, so that it gets a row of its
    // own. A case copied from another still carries the source's precondition ids, and these must
    // not be reused.
    for (const auto& p : preconditions) rows.push_back({.Id = 0, .TestVersion = versionRowID, .Content = p.Content});
    return s.InsertAll(table, rows);
}

// Does for cases what savePreconditions does for sequences, with the case row id added to each
// row.
sql::Status saveCasePreconditions(sql::Session& s, std::int64_t caseRowID, std::int64_t versionRowID,
                                  const std::vector<test::Precondition>& preconditions) {
    std::vector<casePreconditionRow> rows;
    rows.reserve(preconditions.size());
    for (const auto& p : preconditions)
        rows.push_back({.Id = 0, .TestCase = caseRowID, .TestVersion = versionRowID, .Content = p.Content});
    return s.InsertAll(kCasePreconditions, rows);
}

// Tells three outcomes apart: a failed statement is an error, a missing row gives a default
// precondition, and a found one is converted. Callers that need to know whether the row exists
// must check the value returned.
std::expected<test::Precondition, sql::Error> getPreconditionById(sql::Session& s, const char* table, std::int64_t id) {
    // Get looks for the row whose key is already set and fills in the other fields, so Id must be
    // set before the call.
    preconditionRow row{.Id = id};
    auto found = s.Table(table).Get(row);
    if (!found) return std::unexpected(found.error());
    if (!*found) return test::Precondition{};
    return preconditionFromRow(row);
}

// The newest version comes first, the same order in which a case carries its versions. Row ids
// would not do for this, because versions saved together are inserted newest first.
std::expected<std::vector<caseVersionRow>, sql::Error> listCaseVersionRows(sql::Session& s, std::int64_t caseRowID) {
    std::vector<caseVersionRow> rows;
    if (auto st =
            s.Table("test_case_versions").Where("test_case_id = ?", caseRowID).OrderByDesc("version_nr").Find(rows);
        !st)
        return std::unexpected(st.error());
    return rows;
}

// The index is stored as given, not derived from the position in the list. Steps listed with
// indexes 2 and 1 therefore read back as 1 and 2.
sql::Status saveSteps(sql::Session& s, std::int64_t versionRowID, const std::vector<test::Step>& steps) {
    std::vector<stepRow> rows;
    rows.reserve(steps.size());
    for (const auto& st : steps) {
        rows.push_back(stepRow{.ID = 0,
                               .TestCaseVersionID = versionRowID,
                               .StepIndex = st.Index,
                               .Action = st.Action,
                               .ExpectedResult = st.ExpectedResult});
    }
    // The layer splits the list so that no statement carries more than 999 parameters.
    return s.InsertAll("test_steps", rows);
}

// Resolves each SUT version by name within the project, then its variants, and stores a link for
// each variant found. An unknown SUT version ends the save with an error, even if no variants were
// asked for.
sql::Status saveSUTVersionsForCaseVersion(sql::Session& s, std::int64_t projectRowID, std::int64_t versionRowID,
                                          const test::SUTVersions& versions) {
    for (const auto& [key, version] : versions) {
        // An entry without a record names the SUT version by its key and no variants.
        const std::string& name = version ? version->Name : key;
        auto sutID = lookupSUTVersionRowID(s, projectRowID, name);
        if (!sutID) return std::unexpected(sutID.error());
        // Stays empty for an entry without a record, so the SUT version is still checked to exist
        // but nothing gets linked.
        std::vector<std::string> names;
        if (version) {
            for (const auto& v : version->Variants) names.push_back(v.Name);
        }
        // A name that is no variant of this SUT version yields no id instead of an error, so there
        // may be fewer ids than names. Asked for mac, linux and solaris where solaris is unknown,
        // two links are stored.
        auto ids = lookupSUTVariantRowIDs(s, *sutID, names);
        if (!ids) return std::unexpected(ids.error());
        std::vector<caseVersionSUTVariantRow> rows;
        rows.reserve(ids->size());
        for (auto id : *ids) rows.push_back({.ID = 0, .TestCaseVersion = versionRowID, .ProjectVariant = id});
        if (auto st = s.InsertAll("test_case_version_project_variants", rows); !st) return st;
    }
    return {};
}

// Testers whose names belong to no user are left out, so the version is saved with the remaining
// ones.
sql::Status saveTestersForCaseVersion(sql::Session& s, std::int64_t versionRowID, const test::Testers& testers) {
    auto ids = testerUserRowIDs(s, testers);
    if (!ids) return std::unexpected(ids.error());
    std::vector<caseVersionTesterRow> rows;
    rows.reserve(ids->size());
    for (auto id : *ids) rows.push_back({.ID = 0, .TestCaseVersion = versionRowID, .UserID = id});
    return s.InsertAll("test_case_version_testers", rows);
}

// Writes one version with its parts. The case row must be complete: its Id goes into the version
// and the preconditions, and its ProjectID limits the search for SUT versions.
sql::Status saveVersion(sql::Session& s, const caseRow& c, const test::CaseVersion& v) {
    caseVersionRow row{.ID = 0,
                       .TestCaseID = c.Id,
                       .VersionNr = v.VersionNr,
                       .Description = v.Description,
                       .Duration = v.Duration.Nanoseconds(),
                       .Message = v.Message,
                       .IsMinor = v.IsMinor,
                       .CreationDate = v.CreationDate};
    // This has to come first, as the insert puts the new row id into row.ID and the calls below
    // store it in their rows.
    if (auto st = s.Insert("test_case_versions", row); !st) return st;
    if (auto st = saveSteps(s, row.ID, v.Steps); !st) return st;
    if (auto st = saveCasePreconditions(s, c.Id, row.ID, v.Preconditions); !st) return st;
    if (auto st = saveSUTVersionsForCaseVersion(s, c.ProjectID, row.ID, v.Versions); !st) return st;
    return saveTestersForCaseVersion(s, row.ID, v.Tester);
}

}  // namespace

// Fits the rows of a join rather than of a single table: a variant, the SUT version it belongs to
// and the case version it is linked to.
sql::Mapping<linkedVariantRow> linkedVariantRow::SqlMapping() {
    using R = linkedVariantRow;
    return sql::Mapping<R>("project_variants")
        .Field("CaseVersion", &R::CaseVersion)
        .Field("VariantID", &R::VariantID)
        .Field("VersionID", &R::VersionID)
        .Field("VariantName", &R::VariantName)
        .Field("VersionName", &R::VersionName);
}

// Groups a run of rows by SUT version id and builds one record for each group. Rows (7, linux),
// (9, linux), (7, mac) give the order 7, 9, with linux and mac under the first and linux under the
// second. The end iterator is exclusive, and an empty run gives an empty map that is not nil.
test::SUTVersions sutVersionsOfVariants(std::vector<linkedVariantRow>::const_iterator from,
                                        std::vector<linkedVariantRow>::const_iterator to) {
    // Remembers the order in which the ids first appear, because the map beside it is sorted by
    // id.
    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::pair<std::string, json::List<project::Variant>>> groups;
    for (auto it = from; it != to; ++it) {
        // Creates the group on the first row of a SUT version; for later rows it finds the
        // existing one and leaves its name and list alone.
        auto [g, inserted] = groups.try_emplace(it->VersionID, it->VersionName, json::List<project::Variant>::Make());
        if (inserted) order.push_back(it->VersionID);
        g->second.second.push_back(project::Variant{.Name = it->VariantName});
    }
    auto out = test::SUTVersions::Make();
    for (auto versionID : order) {
        // The name is copied, as it serves as key and as part of the record, while the variants
        // are moved out of the group, which is not used again.
        auto& [name, variants] = groups[versionID];
        out[name] = std::make_shared<project::Version>(project::Version{.Name = name, .Variants = std::move(variants)});
    }
    return out;
}

namespace {

// A user linked to a test version as its tester: the version's row id and the user's row.
struct linkedTesterRow {
    // Not a column of the user: the select in testersOfVersions supplies it under the alias
    // test_version, so that each user row tells which version it belongs to.
    std::int64_t TestVersion = 0;
    std::int64_t ID = 0;
    std::string Name;
    std::string DisplayName;
    std::string Email;
    platform::timeutil::Time RegistrationDate;
    bool IsAdmin = false;
    static sql::Mapping<linkedTesterRow> SqlMapping() {
        using R = linkedTesterRow;
        return sql::Mapping<R>("users")
            .Field("TestVersion", &R::TestVersion)
            .Field("ID", &R::ID)
            .Field("Name", &R::Name)
            .Field("DisplayName", &R::DisplayName)
            .Field("Email", &R::Email)
            .Field("RegistrationDate", &R::RegistrationDate)
            .Field("IsAdmin", &R::IsAdmin);
    }
};

// The steps of the case versions that `versions` selects, by version row id, each list by index
// (equal indexes in the order stored).
std::expected<std::map<std::int64_t, json::List<test::Step>>, sql::Error> stepsOfVersions(
    sql::Session& s, const std::string& versions, const std::vector<sql::Value>& args) {
    std::vector<stepRow> rows;
    // The text in versions goes between the parentheses as it is, either a subselect or
    // placeholders, and args must match its placeholders in number and order. Values belong in
    // args and not in the text.
    auto st = s.Select(rows,
                       "SELECT * FROM test_steps WHERE test_case_version_id IN (" + versions +
                           ") ORDER BY test_case_version_id, step_index, id",
                       args);
    if (!st) return std::unexpected(st.error());
    std::map<std::int64_t, json::List<test::Step>> out;
    // A version without steps gets no entry in the map, so the caller has to supply the empty
    // list.
    for (auto& r : rows) {
        out[r.TestCaseVersionID].push_back(test::Step{
            .Action = std::move(r.Action), .ExpectedResult = std::move(r.ExpectedResult), .Index = r.StepIndex});
    }
    return out;
}

}  // namespace

// Works for both kinds of test, told apart by the table alone. Ordering by id within a version
// restores the list order, since the rows were inserted in that order. Versions without
// preconditions are absent from the result.
std::expected<std::map<std::int64_t, json::List<test::Precondition>>, sql::Error> preconditionsOfVersions(
    sql::Session& s, test::TestKind kind, const std::string& versions, const std::vector<sql::Value>& args) {
    std::vector<preconditionRow> rows;
    const std::string table = kind == test::TestKind::Case ? kCasePreconditions : kSequencePreconditions;
    auto st = s.Select(
        rows, "SELECT * FROM " + table + " WHERE test_version IN (" + versions + ") ORDER BY test_version, id", args);
    if (!st) return std::unexpected(st.error());
    std::map<std::int64_t, json::List<test::Precondition>> out;
    for (const auto& r : rows) out[r.TestVersion].push_back(preconditionFromRow(r));
    return out;
}

// Joins the links of the selected versions with their users and returns the users by version row
// id and name. Table and column names depend on the kind, but the version column is selected under
// one alias so that the same row type takes both.
std::expected<std::map<std::int64_t, test::Testers>, sql::Error> testersOfVersions(
    sql::Session& s, test::TestKind kind, const std::string& versions, const std::vector<sql::Value>& args) {
    const std::string table =
        kind == test::TestKind::Case ? "test_case_version_testers" : "test_sequence_version_testers";
    const std::string column = kind == test::TestKind::Case ? "test_case_version" : "test_sequence_version";
    std::vector<linkedTesterRow> rows;
    auto st = s.Select(rows,
                       "SELECT t." + column +
                           " AS test_version, u.id, u.name, u.display_name, u.email, "
                           "u.registration_date, u.is_admin FROM " +
                           table +
                           " t JOIN users u ON u.id = t.user_id "
                           "WHERE t." +
                           column + " IN (" + versions + ")",
                       args);
    if (!st) return std::unexpected(st.error());
    // The statement asks for no order, so the rows are put in order here, by version and then by
    // user id.
    sortKeepingOnce(rows, [](const linkedTesterRow& r) { return std::pair(r.TestVersion, r.ID); });
    std::map<std::int64_t, test::Testers> out;
    for (const auto& r : rows) {
        auto it = out.try_emplace(r.TestVersion, test::Testers::Make()).first;
        const userRow user{.ID = r.ID,
                           .Name = r.Name,
                           .DisplayName = r.DisplayName,
                           .Email = r.Email,
                           .RegistrationDate = r.RegistrationDate,
                           .IsAdmin = r.IsAdmin};
        // The key is the user's stored name, whatever key the tester had when the version was
        // saved. Each row gets a User object of its own, so two versions with the same tester do
        // not share one.
        it->second[r.Name] = std::make_shared<domain::user::User>(userFromRow(user));
    }
    return out;
}

// Expects versions and args to select the ids of rows. Parts of other versions are fetched but not
// used, and a row whose id is not selected ends up with empty parts and no error. Results follow
// the order of rows. A row must not appear twice, as its lists are moved out on first use.
std::expected<std::vector<test::CaseVersion>, sql::Error> buildCaseVersions(sql::Session& s,
                                                                            const std::vector<caseVersionRow>& rows,
                                                                            const std::string& versions,
                                                                            const std::vector<sql::Value>& args) {
    std::vector<test::CaseVersion> out;
    // With no versions there is nothing to look up, so the four reads are skipped.
    if (rows.empty()) return out;
    auto steps = stepsOfVersions(s, versions, args);
    if (!steps) return std::unexpected(steps.error());
    auto pre = preconditionsOfVersions(s, test::TestKind::Case, versions, args);
    if (!pre) return std::unexpected(pre.error());
    auto variants = linkedVariants(s, versions, args);
    if (!variants) return std::unexpected(variants.error());
    auto testers = testersOfVersions(s, test::TestKind::Case, versions, args);
    if (!testers) return std::unexpected(testers.error());

    // Each version's run of the variant rows, which come sorted by version.
    const auto variantRuns = runsBy(*variants, &linkedVariantRow::CaseVersion);
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // Case stays unset here, because a version row knows its case by row id and not by name;
        // the code building the case fills it in.
        test::CaseVersion v;
        v.VersionNr = row.VersionNr;
        v.Message = row.Message;
        v.IsMinor = row.IsMinor;
        v.Description = row.Description;
        v.Duration = domain::duration::Duration(row.Duration);
        v.CreationDate = row.CreationDate;
        // Set to a made, empty list before the look-up, so a version without steps is told apart
        // from a list that was not filled, which is written as null in JSON. The other parts below
        // follow the same pattern.
        v.Steps = json::List<test::Step>::Make();
        if (auto it = steps->find(row.ID); it != steps->end()) v.Steps = std::move(it->second);
        v.Preconditions = json::List<test::Precondition>::Make();
        if (auto it = pre->find(row.ID); it != pre->end()) v.Preconditions = std::move(it->second);
        // A run is a pair of offsets, start and exclusive end. Variant rows of the versions 4, 4,
        // 7 give (0, 2) for version 4 and (2, 3) for version 7.
        if (auto run = variantRuns.find(row.ID); run != variantRuns.end()) {
            v.Versions = sutVersionsOfVariants(variants->cbegin() + static_cast<std::ptrdiff_t>(run->second.first),
                                               variants->cbegin() + static_cast<std::ptrdiff_t>(run->second.second));
        } else {
            v.Versions = test::SUTVersions::Make();
        }
        v.Tester = test::Testers::Make();
        if (auto it = testers->find(row.ID); it != testers->end()) v.Tester = std::move(it->second);
        out.push_back(std::move(v));
    }
    return out;
}

// Passes a single placeholder as the selecting SQL, with the row's id as its value. One row in
// gives one version out, so front() has an element to return.
std::expected<test::CaseVersion, sql::Error> buildCaseVersion(sql::Session& s, const caseVersionRow& row) {
    auto built = buildCaseVersions(s, {row}, "?", sql::Values(row.ID));
    if (!built) return std::unexpected(built.error());
    return std::move(built->front());
}

// Goes by the name in the user record, not by the map key, and skips entries without a record.
// Names unknown to the database yield no id.
std::expected<std::vector<std::int64_t>, sql::Error> testerUserRowIDs(sql::Session& s, const test::Testers& testers) {
    std::vector<std::string> names;
    names.reserve(testers.size());
    for (const auto& [key, u] : testers) {
        if (u) names.push_back(u->Name);
    }
    return lookupUserRowIDs(s, names);
}

// Expects the versions newest first and trusts the count alone: the last ones in the list, as many
// as are stored, are taken as already saved without comparing them. Changes to an old version are
// therefore not written.
sql::Status saveVersions(sql::Session& s, const caseRow& row, const std::vector<test::CaseVersion>& versions) {
    auto stored = listCaseVersionRows(s, row.Id);
    if (!stored) return std::unexpected(stored.error());
    // Fewer versions than stored means the caller holds an outdated or cut list, so nothing is
    // written. The check also protects the unsigned subtraction below, which would wrap around to
    // a huge number.
    if (versions.size() < stored->size()) {
        return sql::Fail(fmt::format("test case {} carries {} versions, fewer than the {} stored", QuoteName(row.Name),
                                     versions.size(), stored->size()));
    }
    const std::size_t k = versions.size() - stored->size();
    // With two stored and the versions 4, 3, 2, 1 carried, k is 2 and the entries for 4 and 3 are
    // inserted. With equal counts the loop does not run.
    for (std::size_t i = 0; i < k; ++i) {
        if (auto st = saveVersion(s, row, versions[i]); !st) return st;
    }
    return {};
}

// Removes the version rows of the case; their steps go with them, while the preconditions stay, as
// protocols still show them. The number of rows is not reported, so a case without versions is a
// success too.
sql::Status deleteCaseVersionRows(sql::Session& s, std::int64_t caseRowID) {
    auto n = s.Table("test_case_versions").Where("test_case_id = ?", caseRowID).DeleteRows();
    if (!n) return std::unexpected(n.error());
    return {};
}

// Sequence preconditions record their version alone, without the sequence it belongs to, so no
// further row id is needed here.
sql::Status savePreconditionsSequence(sql::Session& s, std::int64_t sequenceVersionRowID,
                                      const std::vector<test::Precondition>& preconditions) {
    return savePreconditions(s, kSequencePreconditions, sequenceVersionRowID, preconditions);
}

std::expected<test::Precondition, sql::Error> getPreconditionCaseById(sql::Session& s, std::int64_t id) {
    return getPreconditionById(s, kCasePreconditions, id);
}

// Ids of the two precondition tables are counted separately, so an id from a case must not be
// looked up here: it could find an unrelated row.
std::expected<test::Precondition, sql::Error> getPreconditionSequenceById(sql::Session& s, std::int64_t id) {
    return getPreconditionById(s, kSequencePreconditions, id);
}

}  // namespace qrv::store
