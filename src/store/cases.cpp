/*
 * Reads and writes test cases as rows of test_cases, with label links and versions in tables of
 * their own. Each store operation opens one session on the engine, resolves the project and then
 * the case name to row ids, and works on those ids. Reading ends in buildCases, which joins case
 * rows, version rows and labels into domain values; writing goes through saveCase, which needs the
 * case row before its links and versions. Deleted cases keep their row with a mark, so lookups by
 * name filter on deleted = 0. Helpers pass sql::Error upwards, and the store methods turn it into
 * a domain error with ToError.
 */
#include "store/cases_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/text/text.h"
#include "store/caseversions.h"
#include "store/comments_sql.h"
#include "store/labels_roles.h"
#include "store/projects_sql.h"
#include "store/store.h"
#include "store/testrows.h"
#include "store/testtables.h"

namespace qrv::store {

namespace test = domain::test;
namespace project = domain::project;
using domain::id::ProjectID;
using domain::id::TestID;

// Each call makes a new store object on the engine, together with the comment store that Delete
// needs for the comments of a deleted case.
std::shared_ptr<Cases> GetCaseStore() { return std::make_shared<casesSQL>(engine, GetCommentStore()); }

sql::Mapping<caseRow> caseRow::SqlMapping() {
    return sql::Mapping<caseRow>("test_cases")
        .Field("Id", &caseRow::Id)
        .Field("ProjectID", &caseRow::ProjectID)
        .Field("Name", &caseRow::Name)
        .Field("Deleted", &caseRow::Deleted);
}

// One row links one case to one project label, both by row id. The label's name and color stay in
// project_labels, so linkedLabels has to join that table.
sql::Mapping<caseLabelRow> caseLabelRow::SqlMapping() {
    return sql::Mapping<caseLabelRow>("test_case_labels")
        .Field("ID", &caseLabelRow::ID)
        .Field("TestCase", &caseLabelRow::TestCase)
        .Field("Label", &caseLabelRow::Label);
}

// Compares names byte by byte, so "Zoo" comes before "apple". Equal names end up in no fixed
// order, as std::sort is not stable.
void sortCases(std::vector<test::Case>& cases) {
    std::sort(cases.begin(), cases.end(), [](const test::Case& a, const test::Case& b) { return a.Name < b.Name; });
}

void sortLabels(std::vector<project::Label>& labels) {
    std::sort(labels.begin(), labels.end(),
              [](const project::Label& a, const project::Label& b) { return a.Name < b.Name; });
}

// Has three outcomes: an error if the query fails, nullopt if no live case has the name, and
// otherwise the row. Deleted rows of the same name may exist beside the live one, and the deleted
// = 0 condition passes over them.
std::expected<std::optional<caseRow>, sql::Error> getCaseRow(sql::Session& s, std::int64_t projectRowID,
                                                             const std::string& name) {
    // A project row id of 0 is answered as "no such case" without a query.
    if (projectRowID == 0) return std::optional<caseRow>{};
    std::vector<caseRow> rows;
    if (auto st = s.Table("test_cases")
                      .Where("project_id = ? AND name = ? AND deleted = 0", projectRowID, name)
                      .Limit(1)
                      .Find(rows);
        !st)
        return std::unexpected(st.error());
    if (rows.empty()) return std::optional<caseRow>{};
    return std::optional<caseRow>(std::move(rows.front()));
}

// Adds no condition on deleted, unlike getCaseRow. A caller that wants live cases only has to
// check Deleted itself, as NameOfRow does.
std::expected<std::optional<caseRow>, sql::Error> getCaseRowByID(sql::Session& s, std::int64_t id) {
    return findTestRowByID<caseRow>(s, "test_cases", id);
}

std::expected<std::optional<caseRow>, sql::Error> getCaseRowByTestID(sql::Session& s, const TestID& id) {
    auto pr = lookupProjectRowID(s, id);
    if (!pr) return std::unexpected(pr.error());
    return getCaseRow(s, *pr, id.Test());
}

// A missing case is nullopt here and not an error, which lets Exists tell "not there" from "could
// not be read".
std::expected<std::optional<std::int64_t>, sql::Error> getCaseRowID(sql::Session& s, const TestID& id) {
    auto row = getCaseRowByTestID(s, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>((*row)->Id);
}

// Turns a missing case into a failure, for callers such as Delete that cannot go on without a row.
std::expected<std::int64_t, sql::Error> lookupCaseRowID(sql::Session& s, const TestID& id) {
    auto rowID = getCaseRowID(s, id);
    if (!rowID) return std::unexpected(rowID.error());
    if (!*rowID) return sql::Fail(fmt::format("no test case with name {}", QuoteName(id.Test())));
    return **rowID;
}

// The order comes from the database and its collation for the name column. List sorts its result
// again with sortCases and so does not depend on it.
std::expected<std::vector<caseRow>, sql::Error> listCaseRows(sql::Session& s, std::int64_t projectRowID) {
    std::vector<caseRow> rows;
    if (auto st =
            s.Table("test_cases").Where("project_id = ? AND deleted = 0", projectRowID).OrderBy("name").Find(rows);
        !st)
        return std::unexpected(st.error());
    return rows;
}

namespace {

// A label linked to a test row.
struct linkedLabelRow {
    // The row id of the case or sequence. It comes from the link table through "AS test" in the
    // query of linkedLabels, not from project_labels.
    std::int64_t Test = 0;
    std::int64_t ID = 0;
    std::string Name;
    std::string Description;
    std::string Color;
    static sql::Mapping<linkedLabelRow> SqlMapping() {
        using R = linkedLabelRow;
        return sql::Mapping<R>("project_labels")
            .Field("Test", &R::Test)
            .Field("ID", &R::ID)
            .Field("Name", &R::Name)
            .Field("Description", &R::Description)
            .Field("Color", &R::Color);
    }
};

}  // namespace

// The text in tests is placed inside IN (...), and args fills its placeholders. It can be a plain
// "?" or a subquery, as long as args matches it. The result maps test row ids to labels; a test
// without labels has no entry.
std::expected<std::map<std::int64_t, json::List<project::Label>>, sql::Error> linkedLabels(
    sql::Session& s, domain::test::TestKind kind, const std::string& tests, const std::vector<sql::Value>& args) {
    // Table and column names cannot be bound, so they are picked from fixed strings. Any kind
    // other than Case is read as a sequence.
    const std::string linkTable = kind == test::TestKind::Case ? "test_case_labels" : "test_sequence_labels";
    const std::string linkColumn = kind == test::TestKind::Case ? "test_case" : "test_sequence";
    std::vector<linkedLabelRow> rows;
    auto st = s.Select(rows,
                       "SELECT l." + linkColumn + " AS test, p.id, p.name, p.description, p.color FROM " + linkTable +
                           " l JOIN project_labels p ON p.id = l.label WHERE l." + linkColumn + " IN (" + tests + ")",
                       args);
    if (!st) return std::unexpected(st.error());
    // By test and name; a label linked twice is kept once (one label id has one name).
    sortKeepingOnce(rows, [](const linkedLabelRow& r) { return std::tie(r.Test, r.Name, r.ID); });
    std::map<std::int64_t, json::List<project::Label>> out;
    // The rows are sorted by now, so each list fills in name order. Links of test 5 to "ui", "api"
    // and "ui" again give the list "api", "ui".
    for (auto& r : rows) {
        out[r.Test].push_back(project::Label{
            .Name = std::move(r.Name), .Description = std::move(r.Description), .Color = std::move(r.Color)});
    }
    return out;
}

json::List<project::Label> takeLabels(std::map<std::int64_t, json::List<project::Label>>& labels, std::int64_t test) {
    // No linked label: the list stays unfilled (written as null).
    json::List<project::Label> out;
    if (auto it = labels.find(test); it != labels.end()) {
        // The labels are moved out of the map, so a test's labels can be taken only once.
        for (auto& l : it->second) out.push_back(std::move(l));
    }
    sortLabels(out);
    return out;
}

// Returns one entry per row, in the order of rows, with nullopt for a case that has no versions.
// The ids text and args must select the same cases as rows: a case they leave out would look as if
// it had no versions. No case may appear twice in rows, because its versions and labels are moved
// into the first result.
std::expected<std::vector<std::optional<test::Case>>, sql::Error> buildCases(
    sql::Session& s, const ProjectID& projectID, const std::vector<caseRow>& rows, const std::string& ids,
    const std::vector<sql::Value>& args, CaseVersionsRead read) {
    std::vector<std::optional<test::Case>> out;
    if (rows.empty()) return out;
    std::vector<caseVersionRow> versionRows;
    // Sorting by case first keeps the versions of a case next to each other, which the index
    // ranges below need. Within a case the highest version_nr comes first, and id decides between
    // equal numbers.
    auto st = s.Select(versionRows,
                       "SELECT * FROM test_case_versions WHERE test_case_id IN (" + ids +
                           ") ORDER BY test_case_id, version_nr DESC, id DESC",
                       args);
    if (!st) return std::unexpected(st.error());
    // The versions of each case, which come sorted by case, newest first.
    const auto runs = runsBy(versionRows, &caseVersionRow::TestCaseID);
    std::expected<std::vector<test::CaseVersion>, sql::Error> versions;
    // With Every, all version rows are built in full, and the subquery names the same versions for
    // the lookups that buildCaseVersions makes.
    if (read == CaseVersionsRead::Every) {
        versions = buildCaseVersions(s, versionRows,
                                     "SELECT id FROM test_case_versions WHERE test_case_id IN (" + ids + ")", args);
    } else {
        std::vector<caseVersionRow> newest;
        newest.reserve(runs.size());
        // The first index of a run is the newest version. If case 4 has versions 3, 2, 1 and case
        // 7 has 2, 1, the runs are 0 to 3 and 3 to 5 (end excluded), and rows 0 and 3 are picked.
        for (const auto& [id, run] : runs) newest.push_back(versionRows[run.first]);
        // The inner SELECT has to choose the same row as the run's first index, so its ORDER BY
        // must stay in step with that of the version query above.
        auto whole = buildCaseVersions(
            s, newest,
            "SELECT v.id FROM test_case_versions v WHERE v.test_case_id IN (" + ids +
                ") AND v.id = (SELECT n.id FROM test_case_versions n WHERE n.test_case_id = v.test_case_id "
                "ORDER BY n.version_nr DESC, n.id DESC LIMIT 1)",
            args);
        if (whole) {
            versions.emplace();
            versions->reserve(versionRows.size());
            // Counts through the fully built versions while i walks all rows. This relies on runs
            // being iterated in the order of the version rows, by case id. In the example of cases
            // 4 and 7, i = 0 takes the first built version and i = 3 the second.
            std::size_t next = 0;
            for (std::size_t i = 0; i < versionRows.size(); ++i) {
                const auto& row = versionRows[i];
                if (runs.at(row.TestCaseID).first == i) {
                    versions->push_back(std::move((*whole)[next++]));
                    continue;
                }
                // Older versions get only what their own row holds; other fields, such as Steps,
                // keep their defaults. They are still added, so that the positions in versions
                // match the index ranges in runs.
                versions->push_back(test::CaseVersion{.VersionNr = row.VersionNr,
                                                      .Message = row.Message,
                                                      .IsMinor = row.IsMinor,
                                                      .Description = row.Description,
                                                      .Duration = domain::duration::Duration(row.Duration),
                                                      .CreationDate = row.CreationDate});
            }
        } else {
            versions = std::unexpected(whole.error());
        }
    }
    if (!versions) return std::unexpected(versions.error());
    auto labels = linkedLabels(s, test::TestKind::Case, ids, args);
    if (!labels) return std::unexpected(labels.error());

    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto run = runs.find(row.Id);
        if (run == runs.end()) {
            // An empty entry keeps the result aligned with rows, so callers can match the two by
            // position.
            out.emplace_back();
            continue;
        }
        test::Case c;
        c.Id = row.Id;
        c.ProjectID = row.ProjectID;
        c.Name = row.Name;
        c.Project = projectID;
        c.TestCaseVersions = json::List<test::CaseVersion>::Make();
        const TestID id = c.ID();
        // The range excludes its end. Versions are moved in the order they were read, so the
        // newest stays first.
        for (std::size_t i = run->second.first; i < run->second.second; ++i) {
            c.TestCaseVersions.push_back(std::move((*versions)[i]));
            c.TestCaseVersions.back().Case = id;
        }
        c.Labels = takeLabels(*labels, row.Id);
        out.push_back(std::move(c));
    }
    return out;
}

std::expected<std::optional<test::Case>, sql::Error> buildCase(sql::Session& s, const ProjectID& projectID,
                                                               const caseRow& row) {
    // The single "?" is bound to the row's id. One row in means one entry out, so front() is there
    // whenever the call succeeds; that entry is nullopt for a case without versions.
    auto built = buildCases(s, projectID, {row}, "?", sql::Values(row.Id));
    if (!built) return std::unexpected(built.error());
    return std::move(built->front());
}

namespace {

sql::Status updateCaseRow(sql::Session& s, const caseRow& row) { return updateTestRow(s, "test_cases", row); }

// The links are replaced as a set: a label no longer on the case loses its link. The project's row
// id goes along because labels belong to a project.
sql::Status saveCaseLabels(sql::Session& s, const caseRow& row, const std::vector<project::Label>& labels) {
    return replaceTestLabels(s, "test_case_labels", "test_case", &caseLabelRow::TestCase, row.Id, row.ProjectID,
                             labels);
}

// Must run inside a transaction, as Add does it, because a failure in a later step has to undo the
// row and links written before it.
sql::Status saveCase(sql::Session& s, const test::Case& c) {
    auto pr = lookupProjectRowID(s, c.Project);
    if (!pr) return std::unexpected(pr.error());
    auto existing = getCaseRow(s, *pr, c.Name);
    if (!existing) return std::unexpected(existing.error());
    // The Id in the passed case is never read. The row is found by project and name, and 0 stands
    // until the stored or new id is known.
    caseRow row{.Id = 0, .ProjectID = *pr, .Name = c.Name};
    if (*existing) {
        row.Id = (*existing)->Id;
        if (auto st = updateCaseRow(s, row); !st) return st;
    } else {
        // A new row always gets its id from the database, whatever Id the case carries.
        if (auto st = s.Insert("test_cases", row); !st) return st;
    }
    if (auto st = saveCaseLabels(s, row, c.Labels); !st) return st;
    // Comes last because versions refer to the case by row.Id, which is set by one of the two
    // branches above.
    return saveVersions(s, row, c.TestCaseVersions);
}

}  // namespace

domain::errs::Status casesSQL::Add(const test::Case& c) {
    auto r = e.Transact([&](sql::Session& s) { return saveCase(s, c); });
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

domain::errs::Status casesSQL::Rename(const TestID& oldID, const TestID& newID) {
    // Compares the ids alone, so a move between projects is turned down before the database is
    // touched.
    if (oldID.Owner() != newID.Owner() || oldID.Project() != newID.Project()) {
        return std::unexpected(
            domain::errs::Error("unsupported operation: test cases currently can not be moved between projects"));
    }
    // Lives outside the lambda because the transaction can only fail with an sql::Error, which
    // would lose the status and text of the answer meant for the user.
    std::optional<domain::errs::Error> refused;
    auto r = e.Transact([&](sql::Session& s) -> sql::Status {
        auto pr = lookupProjectRowID(s, oldID);
        if (!pr) return std::unexpected(pr.error());
        auto row = getCaseRow(s, *pr, oldID.Test());
        if (!row) return std::unexpected(row.error());
        if (!*row) return sql::Fail(fmt::format("no test case with name {}", QuoteName(oldID.Test())));
        // A case's protocols are known by its name and number (numbers count on over every
        // version), and the deleted cases of a name keep theirs: a case bringing a protocol of a
        // number they hold would make two protocols answer to one address. Any other case takes
        // the name and numbers on after them, as a new one does.
        auto clash = s.Table("test_case_protocols")
                         .Where(
                             "test_case = ? AND protocol_nr IN (SELECT k.protocol_nr FROM test_case_protocols k "
                             "JOIN test_cases c ON c.id = k.test_case WHERE c.project_id = ? AND c.name = ? AND "
                             "c.deleted = 1)",
                             (*row)->Id, *pr, newID.Test())
                         .Limit(1)
                         .Pluck<std::int64_t>("id");
        // Example: the case holds protocols 1 and 2, and a deleted case of the new name holds 2
        // and 3. Number 2 is on both sides, so a row comes back and the rename is refused. Had the
        // deleted case only 3, the result would be empty and the rename would go on. One hit is
        // enough, hence the limit.
        if (!clash) return std::unexpected(clash.error());
        if (!clash->empty()) {
            refused = DeletedCaseHoldsName(newID.Test());
            return sql::Fail(refused->LogMessage());
        }
        // Copies the whole row and changes only the name. Versions, label links and protocols
        // refer to the case by row id and need no update.
        caseRow renamed = **row;
        renamed.Name = newID.Test();
        return updateCaseRow(s, renamed);
    });
    // Has to be tested before r, which has failed as well in this case and would give the general
    // error instead.
    if (refused) return std::unexpected(*refused);
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

// The name appears twice in different forms: escaped for HTML in the text for the user, quoted in
// the log message. The default for where is evaluated at the call, so the error carries the
// caller's place in the source.
domain::errs::Error DeletedCaseHoldsName(const std::string& name, std::source_location where) {
    return domain::errs::Error::Answer(
        400, "Invalid name",
        fmt::format("A deleted test case's protocols hold the name \"{}\"; choose another name.",
                    platform::text::EscapeHTML(name)),
        fmt::format("Refused to rename a test case to {}, under which a deleted test case keeps protocols of the "
                    "numbers it holds.",
                    QuoteName(name)),
        where);
}

std::expected<std::optional<test::Case>, domain::errs::Error> casesSQL::Get(const TestID& id) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<test::Case>, sql::Error> {
        auto pr = lookupProjectRowID(s, id);
        if (!pr) return std::unexpected(pr.error());
        auto row = getCaseRow(s, *pr, id.Test());
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<test::Case>{};
        // The TestID is passed where a ProjectID is expected; buildCases keeps only its project
        // part. The result can still be nullopt here, when the row exists but has no versions.
        return buildCase(s, id, **row);
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return std::move(*r);
}

std::expected<std::vector<test::Case>, domain::errs::Error> casesSQL::List(const ProjectID& id) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::vector<test::Case>, sql::Error> {
        auto pr = lookupProjectRowID(s, id);
        if (!pr) return std::unexpected(pr.error());
        auto rows = listCaseRows(s, *pr);
        if (!rows) return std::unexpected(rows.error());
        std::vector<test::Case> out;
        out.reserve(rows->size());
        // Each case is built with its own queries, and the first failure ends the whole listing,
        // so a partial list is never returned.
        for (const auto& row : *rows) {
            auto c = buildCase(s, id, row);
            if (!c) return std::unexpected(c.error());
            // A case without versions is left out without an error, in line with Get, which
            // answers nullopt for it.
            if (*c) out.push_back(std::move(**c));
        }
        sortCases(out);
        return out;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return std::move(*r);
}

domain::errs::Status casesSQL::Delete(const test::Case& c) {
    auto r = e.Transact([&](sql::Session& s) -> std::expected<std::int64_t, sql::Error> {
        // The case is looked up by project and name among the live rows. Deleting the same case
        // twice therefore fails the second time with "no test case with name".
        auto rowID = lookupCaseRowID(s, domain::id::NewTestID(c.Project, c.Name, true));
        if (!rowID) return std::unexpected(rowID.error());
        if (auto st = deleteCaseVersionRows(s, *rowID); !st) return std::unexpected(st.error());
        // The row stays for the protocols that refer to it; its name is free from now on.
        auto n = s.Exec("UPDATE test_cases SET deleted = 1 WHERE id = ?", *rowID);
        if (!n) return std::unexpected(n.error());
        // Exactly one row has to change. Any other count fails the transaction, which also brings
        // back the versions removed just before.
        if (*n != 1) return std::unexpected(sql::AffectedRowsError(*n));
        // The id is handed out of the transaction because a lookup by name no longer finds the row
        // once it is marked deleted.
        return *rowID;
    });
    if (!r) return std::unexpected(ToError(r.error()));
    // After the commit, on a connection of its own: a failure here leaves the case deleted. The
    // comments are those of the row just deleted, whatever Id the value carries.
    test::Case deleted;
    deleted.Id = *r;
    return comments->DeleteCommentsForTest(deleted);
}

std::expected<bool, domain::errs::Error> casesSQL::Exists(const TestID& id) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<bool, sql::Error> {
        auto rowID = getCaseRowID(s, id);
        if (!rowID) return std::unexpected(rowID.error());
        // A deleted case counts as absent, since the lookup skips marked rows.
        return rowID->has_value();
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return *r;
}

// Goes from a row id back to a name. An unknown project, an unknown row, a deleted case and a case
// of another project all give the same nullopt, so the caller cannot tell them apart.
std::expected<std::optional<std::string>, domain::errs::Error> casesSQL::NameOfRow(const ProjectID& project,
                                                                                   std::int64_t row) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<std::string>, sql::Error> {
        auto projectRow = testrows::ProjectRowID(s, project);
        if (!projectRow) return std::unexpected(projectRow.error());
        auto found = getCaseRowByID(s, row);
        if (!found) return std::unexpected(found.error());
        // The order of the checks matters: both optionals are tested before they are dereferenced.
        // If row 12 belongs to project row 3 and the caller asks for project row 4, the last check
        // gives nullopt.
        if (!*projectRow || !*found || (*found)->Deleted || (*found)->ProjectID != **projectRow)
            return std::optional<std::string>{};
        return std::optional<std::string>((*found)->Name);
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return *r;
}

}  // namespace qrv::store
