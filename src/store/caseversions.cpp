#include "store/caseversions.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <utility>

#include "store/cases_sql.h"
#include "store/users_sql.h"
#include "store/versions.h"

namespace qrv::store {

namespace test = domain::test;
namespace project = domain::project;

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

sql::Mapping<stepRow> stepRow::SqlMapping() {
    using R = stepRow;
    return sql::Mapping<R>("test_steps")
        .Field("ID", &R::ID)
        .Field("TestCaseVersionID", &R::TestCaseVersionID)
        .Field("StepIndex", &R::StepIndex)
        .Field("Action", &R::Action)
        .Field("ExpectedResult", &R::ExpectedResult);
}

sql::Mapping<caseVersionSUTVariantRow> caseVersionSUTVariantRow::SqlMapping() {
    using R = caseVersionSUTVariantRow;
    return sql::Mapping<R>("test_case_version_project_variants")
        .Field("ID", &R::ID)
        .Field("TestCaseVersion", &R::TestCaseVersion)
        .Field("ProjectVariant", &R::ProjectVariant);
}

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
    std::int64_t TestVersion = 0;
    std::string Content;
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
    std::int64_t TestCase = 0;
    std::int64_t TestVersion = 0;
    std::string Content;
    static sql::Mapping<casePreconditionRow> SqlMapping() {
        return sql::Mapping<casePreconditionRow>("test_case_preconditions")
            .Field("Id", &casePreconditionRow::Id)
            .Field("TestCase", &casePreconditionRow::TestCase)
            .Field("TestVersion", &casePreconditionRow::TestVersion)
            .Field("Content", &casePreconditionRow::Content);
    }
};

constexpr const char* kCasePreconditions = "test_case_preconditions";
constexpr const char* kSequencePreconditions = "test_sequence_preconditions";

test::Precondition preconditionFromRow(const preconditionRow& r) {
    return test::Precondition{.Id = r.Id, .TestVersion = r.TestVersion, .Content = r.Content};
}

sql::Status savePreconditions(sql::Session& s, const char* table, std::int64_t versionRowID,
                              const std::vector<test::Precondition>& preconditions) {
    for (const auto& p : preconditions) {
        preconditionRow row{.Id = 0, .TestVersion = versionRowID, .Content = p.Content};
        if (auto st = s.Insert(table, row); !st) return st;
    }
    return {};
}

sql::Status saveCasePreconditions(sql::Session& s, std::int64_t caseRowID, std::int64_t versionRowID,
                                  const std::vector<test::Precondition>& preconditions) {
    for (const auto& p : preconditions) {
        casePreconditionRow row{.Id = 0, .TestCase = caseRowID, .TestVersion = versionRowID, .Content = p.Content};
        if (auto st = s.Insert(kCasePreconditions, row); !st) return st;
    }
    return {};
}

std::expected<gojson::List<test::Precondition>, sql::Error> getPreconditions(sql::Session& s, const char* table,
                                                                            std::int64_t versionRowID) {
    std::vector<preconditionRow> rows;
    if (auto st = s.Table(table).Where("test_version = ?", versionRowID).OrderBy("id").Find(rows); !st)
        return std::unexpected(st.error());
    auto out = gojson::List<test::Precondition>::Make();
    for (const auto& r : rows) out.push_back(preconditionFromRow(r));
    return out;
}

std::expected<test::Precondition, sql::Error> getPreconditionById(sql::Session& s, const char* table,
                                                                  std::int64_t id) {
    preconditionRow row{.Id = id};
    auto found = s.Table(table).Get(row);
    if (!found) return std::unexpected(found.error());
    if (!*found) return test::Precondition{};
    return preconditionFromRow(row);
}

std::expected<std::vector<caseVersionRow>, sql::Error> listCaseVersionRows(sql::Session& s, std::int64_t caseRowID) {
    std::vector<caseVersionRow> rows;
    if (auto st = s.Table("test_case_versions").Where("test_case_id = ?", caseRowID).OrderByDesc("version_nr").Find(rows);
        !st)
        return std::unexpected(st.error());
    return rows;
}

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

sql::Status saveSUTVersionsForCaseVersion(sql::Session& s, std::int64_t projectRowID, std::int64_t versionRowID,
                                          const test::SUTVersions& versions) {
    for (const auto& [key, version] : versions) {
        // An entry without a record names the SUT version by its key and no variants.
        const std::string& name = version ? version->Name : key;
        auto sutID = lookupSUTVersionRowID(s, projectRowID, name);
        if (!sutID) return std::unexpected(sutID.error());
        std::vector<std::string> names;
        if (version) {
            for (const auto& v : version->Variants) names.push_back(v.Name);
        }
        auto ids = lookupSUTVariantRowIDs(s, *sutID, names);
        if (!ids) return std::unexpected(ids.error());
        std::vector<caseVersionSUTVariantRow> rows;
        rows.reserve(ids->size());
        for (auto id : *ids) rows.push_back({.ID = 0, .TestCaseVersion = versionRowID, .ProjectVariant = id});
        if (auto st = s.InsertAll("test_case_version_project_variants", rows); !st) return st;
    }
    return {};
}

sql::Status saveTestersForCaseVersion(sql::Session& s, std::int64_t versionRowID, const test::Testers& testers) {
    auto ids = testerUserRowIDs(s, testers);
    if (!ids) return std::unexpected(ids.error());
    std::vector<caseVersionTesterRow> rows;
    rows.reserve(ids->size());
    for (auto id : *ids) rows.push_back({.ID = 0, .TestCaseVersion = versionRowID, .UserID = id});
    return s.InsertAll("test_case_version_testers", rows);
}

sql::Status saveVersion(sql::Session& s, const caseRow& c, const test::CaseVersion& v) {
    caseVersionRow row{.ID = 0,
                       .TestCaseID = c.Id,
                       .VersionNr = v.VersionNr,
                       .Description = v.Description,
                       .Duration = v.Duration.Nanoseconds(),
                       .Message = v.Message,
                       .IsMinor = v.IsMinor,
                       .CreationDate = v.CreationDate};
    if (auto st = s.Insert("test_case_versions", row); !st) return st;
    if (auto st = saveSteps(s, row.ID, v.Steps); !st) return st;
    if (auto st = saveCasePreconditions(s, c.Id, row.ID, v.Preconditions); !st) return st;
    if (auto st = saveSUTVersionsForCaseVersion(s, c.ProjectID, row.ID, v.Versions); !st) return st;
    return saveTestersForCaseVersion(s, row.ID, v.Tester);
}

std::expected<gojson::List<test::Step>, sql::Error> listSteps(sql::Session& s, std::int64_t versionRowID) {
    std::vector<stepRow> rows;
    if (auto st = s.Table("test_steps").Where("test_case_version_id = ?", versionRowID).OrderBy("step_index").Find(rows);
        !st)
        return std::unexpected(st.error());
    auto out = gojson::List<test::Step>::Make();
    for (auto& r : rows) {
        out.push_back(test::Step{.Action = std::move(r.Action), .ExpectedResult = std::move(r.ExpectedResult),
                                 .Index = r.StepIndex});
    }
    return out;
}

}  // namespace

sql::Mapping<linkedVariantRow> linkedVariantRow::SqlMapping() {
    using R = linkedVariantRow;
    return sql::Mapping<R>("project_variants")
        .Field("CaseVersion", &R::CaseVersion)
        .Field("VariantID", &R::VariantID)
        .Field("VersionID", &R::VersionID)
        .Field("VariantName", &R::VariantName)
        .Field("VersionName", &R::VersionName);
}

test::SUTVersions sutVersionsOfVariants(std::vector<linkedVariantRow>::const_iterator from,
                                        std::vector<linkedVariantRow>::const_iterator to) {
    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::pair<std::string, gojson::List<project::Variant>>> groups;
    for (auto it = from; it != to; ++it) {
        auto [g, inserted] = groups.try_emplace(it->VersionID, it->VersionName, gojson::List<project::Variant>::Make());
        if (inserted) order.push_back(it->VersionID);
        g->second.second.push_back(project::Variant{.Name = it->VariantName});
    }
    auto out = test::SUTVersions::Make();
    for (auto versionID : order) {
        auto& [name, variants] = groups[versionID];
        out[name] = std::make_shared<project::Version>(project::Version{.Name = name, .Variants = std::move(variants)});
    }
    return out;
}

namespace {

std::expected<test::SUTVersions, sql::Error> listSUTVersionsForCaseVersion(sql::Session& s,
                                                                          std::int64_t versionRowID) {
    auto rows = linkedVariants(s, "?", versionRowID);
    if (!rows) return std::unexpected(rows.error());
    return sutVersionsOfVariants(rows->cbegin(), rows->cend());
}

std::expected<test::Testers, sql::Error> listTestersForCaseVersion(sql::Session& s, std::int64_t versionRowID) {
    std::vector<userRow> rows;
    auto st = s.Select(rows,
                       "SELECT * FROM users WHERE id IN "
                       "(SELECT user_id FROM test_case_version_testers WHERE test_case_version = ?) ORDER BY id",
                       versionRowID);
    if (!st) return std::unexpected(st.error());
    auto out = test::Testers::Make();
    for (const auto& r : rows) out[r.Name] = std::make_shared<domain::user::User>(userFromRow(r));
    return out;
}

}  // namespace

std::expected<test::CaseVersion, sql::Error> buildCaseVersion(sql::Session& s, const caseVersionRow& row) {
    test::CaseVersion v;
    v.VersionNr = row.VersionNr;
    v.Message = row.Message;
    v.IsMinor = row.IsMinor;
    v.Description = row.Description;
    v.Duration = domain::duration::Duration(row.Duration);
    v.CreationDate = row.CreationDate;
    auto steps = listSteps(s, row.ID);
    if (!steps) return std::unexpected(steps.error());
    v.Steps = std::move(*steps);
    auto pre = getPreconditions(s, kCasePreconditions, row.ID);
    if (!pre) return std::unexpected(pre.error());
    v.Preconditions = std::move(*pre);
    auto sut = listSUTVersionsForCaseVersion(s, row.ID);
    if (!sut) return std::unexpected(sut.error());
    v.Versions = std::move(*sut);
    auto testers = listTestersForCaseVersion(s, row.ID);
    if (!testers) return std::unexpected(testers.error());
    v.Tester = std::move(*testers);
    return v;
}


std::expected<test::Testers, sql::Error> testersByUserRowIDs(sql::Session& s, const std::vector<std::int64_t>& ids) {
    auto out = test::Testers::Make();
    if (ids.empty()) return out;
    std::vector<userRow> rows;
    if (auto st = s.Table("users").In("id", ids).OrderBy("id").Find(rows); !st) return std::unexpected(st.error());
    for (const auto& r : rows) out[r.Name] = std::make_shared<domain::user::User>(userFromRow(r));
    return out;
}

std::expected<std::vector<std::int64_t>, sql::Error> testerUserRowIDs(sql::Session& s, const test::Testers& testers) {
    std::vector<std::string> names;
    names.reserve(testers.size());
    for (const auto& [key, u] : testers) {
        if (u) names.push_back(u->Name);
    }
    return lookupUserRowIDs(s, names);
}

sql::Status saveVersions(sql::Session& s, const caseRow& row, const std::vector<test::CaseVersion>& versions) {
    auto stored = listCaseVersionRows(s, row.Id);
    if (!stored) return std::unexpected(stored.error());
    if (versions.size() < stored->size()) {
        return sql::Fail(fmt::format("test case {} carries {} versions, fewer than the {} stored", QuoteName(row.Name),
                                     versions.size(), stored->size()));
    }
    const std::size_t k = versions.size() - stored->size();
    for (std::size_t i = 0; i < k; ++i) {
        if (auto st = saveVersion(s, row, versions[i]); !st) return st;
    }
    return {};
}

std::expected<gojson::List<test::CaseVersion>, sql::Error> listCaseVersions(sql::Session& s, std::int64_t caseRowID) {
    auto rows = listCaseVersionRows(s, caseRowID);
    if (!rows) return std::unexpected(rows.error());
    auto out = gojson::List<test::CaseVersion>::Make();
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        auto v = buildCaseVersion(s, r);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

sql::Status deleteCaseVersionRows(sql::Session& s, std::int64_t caseRowID) {
    auto n = s.Table("test_case_versions").Where("test_case_id = ?", caseRowID).DeleteRows();
    if (!n) return std::unexpected(n.error());
    return {};
}

sql::Status savePreconditionsSequence(sql::Session& s, std::int64_t sequenceVersionRowID,
                                      const std::vector<test::Precondition>& preconditions) {
    return savePreconditions(s, kSequencePreconditions, sequenceVersionRowID, preconditions);
}

std::expected<gojson::List<test::Precondition>, sql::Error> getPreconditionsSequence(sql::Session& s,
                                                                                    std::int64_t sequenceVersionRowID) {
    return getPreconditions(s, kSequencePreconditions, sequenceVersionRowID);
}

std::expected<test::Precondition, sql::Error> getPreconditionCaseById(sql::Session& s, std::int64_t id) {
    return getPreconditionById(s, kCasePreconditions, id);
}

std::expected<test::Precondition, sql::Error> getPreconditionSequenceById(sql::Session& s, std::int64_t id) {
    return getPreconditionById(s, kSequencePreconditions, id);
}

}  // namespace qrv::store
