#include "store/cases_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "store/caseversions.h"
#include "store/comments_sql.h"
#include "store/labels_roles.h"
#include "store/projects_sql.h"
#include "store/store.h"
#include "store/testtables.h"

namespace qrv::store {

namespace test = domain::test;
namespace project = domain::project;
using domain::id::ProjectID;
using domain::id::TestID;

std::shared_ptr<Cases> GetCaseStore() { return std::make_shared<casesSQL>(engine, GetCommentStore()); }

sql::Mapping<caseRow> caseRow::SqlMapping() {
    return sql::Mapping<caseRow>("test_cases")
        .Field("Id", &caseRow::Id)
        .Field("ProjectID", &caseRow::ProjectID)
        .Field("Name", &caseRow::Name);
}

sql::Mapping<caseLabelRow> caseLabelRow::SqlMapping() {
    return sql::Mapping<caseLabelRow>("test_case_labels")
        .Field("ID", &caseLabelRow::ID)
        .Field("TestCase", &caseLabelRow::TestCase)
        .Field("Label", &caseLabelRow::Label);
}

void sortCases(std::vector<test::Case>& cases) {
    std::sort(cases.begin(), cases.end(), [](const test::Case& a, const test::Case& b) { return a.Name < b.Name; });
}

void sortLabels(std::vector<project::Label>& labels) {
    std::sort(labels.begin(), labels.end(),
              [](const project::Label& a, const project::Label& b) { return a.Name < b.Name; });
}

std::expected<std::optional<caseRow>, sql::Error> getCaseRow(sql::Session& s, std::int64_t projectRowID,
                                                            const std::string& name) {
    return findTestRow<caseRow>(s, "test_cases", projectRowID, name);
}

std::expected<std::optional<caseRow>, sql::Error> getCaseRowByID(sql::Session& s, std::int64_t id) {
    return findTestRowByID<caseRow>(s, "test_cases", id);
}

std::expected<std::optional<caseRow>, sql::Error> getCaseRowByTestID(sql::Session& s, const TestID& id) {
    auto pr = lookupProjectRowID(s, id);
    if (!pr) return std::unexpected(pr.error());
    return getCaseRow(s, *pr, id.Test());
}

std::expected<std::optional<std::int64_t>, sql::Error> getCaseRowID(sql::Session& s, const TestID& id) {
    auto row = getCaseRowByTestID(s, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>((*row)->Id);
}

std::expected<std::int64_t, sql::Error> lookupCaseRowID(sql::Session& s, const TestID& id) {
    auto rowID = getCaseRowID(s, id);
    if (!rowID) return std::unexpected(rowID.error());
    if (!*rowID) return sql::Fail(fmt::format("no test case with name {}", QuoteName(id.Test())));
    return **rowID;
}

std::expected<std::vector<caseRow>, sql::Error> listCaseRows(sql::Session& s, std::int64_t projectRowID) {
    std::vector<caseRow> rows;
    if (auto st = s.Table("test_cases").Where("project_id = ?", projectRowID).OrderBy("name").Find(rows); !st)
        return std::unexpected(st.error());
    return rows;
}

std::expected<gojson::List<project::Label>, sql::Error> listLinkedLabels(sql::Session& s, const std::string& linkTable,
                                                                        const std::string& linkColumn,
                                                                        std::int64_t rowID) {
    auto ids = s.Table(linkTable).Where(linkColumn + " = ?", rowID).Distinct().Pluck<std::int64_t>("label");
    if (!ids) return std::unexpected(ids.error());
    auto out = gojson::List<project::Label>::Make();
    if (ids->empty()) return out;
    std::vector<projectLabelRow> rows;
    if (auto st = s.Table("project_labels").In("id", *ids).OrderBy("name").Find(rows); !st)
        return std::unexpected(st.error());
    for (auto& r : rows) {
        out.push_back(project::Label{.Name = std::move(r.Name), .Description = std::move(r.Description),
                                     .Color = std::move(r.Color)});
    }
    sortLabels(out);
    return out;
}

std::expected<std::optional<test::Case>, sql::Error> buildCase(sql::Session& s, const ProjectID& projectID,
                                                              const caseRow& row) {
    test::Case c;
    c.Id = row.Id;
    c.ProjectID = row.ProjectID;
    c.Name = row.Name;
    c.Project = projectID;
    auto versions = listCaseVersions(s, row.Id);
    if (!versions) return std::unexpected(versions.error());
    if (versions->empty()) return std::optional<test::Case>{};
    c.TestCaseVersions = std::move(*versions);
    const TestID id = c.ID();
    for (auto& v : c.TestCaseVersions) v.Case = id;
    auto labels = listLinkedLabels(s, "test_case_labels", "test_case", row.Id);
    if (!labels) return std::unexpected(labels.error());
    c.Labels = std::move(*labels);
    return std::optional<test::Case>(std::move(c));
}

namespace {

sql::Status updateCaseRow(sql::Session& s, const caseRow& row) { return updateTestRow(s, "test_cases", row); }

sql::Status saveCaseLabels(sql::Session& s, const caseRow& row, const std::vector<project::Label>& labels) {
    return replaceTestLabels(s, "test_case_labels", "test_case", &caseLabelRow::TestCase, row.Id, row.ProjectID,
                             labels);
}

sql::Status saveCase(sql::Session& s, const test::Case& c) {
    auto pr = lookupProjectRowID(s, c.Project);
    if (!pr) return std::unexpected(pr.error());
    auto existing = getCaseRow(s, *pr, c.Name);
    if (!existing) return std::unexpected(existing.error());
    caseRow row{.Id = 0, .ProjectID = *pr, .Name = c.Name};
    if (*existing) {
        row.Id = (*existing)->Id;
        if (auto st = updateCaseRow(s, row); !st) return st;
    } else {
        // A new row always gets its id from the database, whatever Id the case carries.
        if (auto st = s.Insert("test_cases", row); !st) return st;
    }
    if (auto st = saveCaseLabels(s, row, c.Labels); !st) return st;
    return saveVersions(s, row, c.TestCaseVersions);
}

}  // namespace

domain::errs::Status casesSQL::Add(const test::Case& c) {
    auto r = e.Transact([&](sql::Session& s) { return saveCase(s, c); });
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

domain::errs::Status casesSQL::Rename(const TestID& oldID, const TestID& newID) {
    if (oldID.Owner() != newID.Owner() || oldID.Project() != newID.Project()) {
        return std::unexpected(
            domain::errs::Error("unsupported operation: test cases currently can not be moved between projects"));
    }
    auto r = e.Transact([&](sql::Session& s) -> sql::Status {
        auto pr = lookupProjectRowID(s, oldID);
        if (!pr) return std::unexpected(pr.error());
        auto row = getCaseRow(s, *pr, oldID.Test());
        if (!row) return std::unexpected(row.error());
        if (!*row) return sql::Fail(fmt::format("no test case with name {}", QuoteName(oldID.Test())));
        caseRow renamed = **row;
        renamed.Name = newID.Test();
        return updateCaseRow(s, renamed);
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return {};
}

std::expected<std::optional<test::Case>, domain::errs::Error> casesSQL::Get(const TestID& id) {
    auto r = e.Read([&](sql::Session& s) -> std::expected<std::optional<test::Case>, sql::Error> {
        auto pr = lookupProjectRowID(s, id);
        if (!pr) return std::unexpected(pr.error());
        auto row = getCaseRow(s, *pr, id.Test());
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<test::Case>{};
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
        for (const auto& row : *rows) {
            auto c = buildCase(s, id, row);
            if (!c) return std::unexpected(c.error());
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
        auto rowID = lookupCaseRowID(s, domain::id::NewTestID(c.Project, c.Name, true));
        if (!rowID) return std::unexpected(rowID.error());
        if (auto st = deleteCaseVersionRows(s, *rowID); !st) return std::unexpected(st.error());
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
        return rowID->has_value();
    });
    if (!r) return std::unexpected(ToError(r.error()));
    return *r;
}

}  // namespace qrv::store
