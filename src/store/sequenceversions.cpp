#include "store/sequenceversions.h"

#include <fmt/format.h>

#include <utility>

#include "store/cases_sql.h"
#include "store/caseversions.h"
#include "store/sequences_sql.h"

namespace qrv::store {

namespace test = domain::test;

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

std::expected<std::vector<sequenceVersionRow>, sql::Error> listSequenceVersionRows(sql::Session& s,
                                                                                  std::int64_t sequenceRowID) {
    std::vector<sequenceVersionRow> rows;
    if (auto st = s.Table("test_sequence_versions")
                      .Where("test_sequence_id = ?", sequenceRowID)
                      .OrderByDesc("version_nr")
                      .Find(rows);
        !st)
        return std::unexpected(st.error());
    return rows;
}

sql::Status saveSequenceVersionTestCases(sql::Session& s, std::int64_t versionRowID,
                                         const std::vector<test::Case>& cases) {
    std::vector<sequenceVersionCaseRow> rows;
    rows.reserve(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case by its own identifier, not by an id it may carry.
        auto id = lookupCaseRowID(s, domain::id::NewTestID(cases[i].Project, cases[i].Name, true));
        if (!id) return std::unexpected(id.error());
        rows.push_back({.Id = 0, .TestSequenceVersion = versionRowID, .TestCase = *id, .CaseIndex = static_cast<int>(i)});
    }
    return s.InsertAll("test_sequence_version_test_cases", rows);
}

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
    if (auto st = s.Insert("test_sequence_versions", row); !st) return st;
    if (auto st = savePreconditionsSequence(s, row.ID, v.Preconditions); !st) return st;
    if (auto st = saveSequenceVersionTestCases(s, row.ID, v.Cases); !st) return st;
    return saveTestersForSequenceVersion(s, row.ID, v.Tester);
}

std::expected<gojson::List<test::Case>, sql::Error> listSequenceVersionCases(sql::Session& s, std::int64_t versionRowID,
                                                                            const domain::id::ProjectID& project) {
    std::vector<sequenceVersionCaseRow> positions;
    if (auto st = s.Table("test_sequence_version_test_cases")
                      .Where("test_sequence_version = ?", versionRowID)
                      .OrderBy("case_index")
                      .OrderBy("id")
                      .Find(positions);
        !st)
        return std::unexpected(st.error());
    auto out = gojson::List<test::Case>::Make();
    for (const auto& p : positions) {
        auto row = getCaseRowByID(s, p.TestCase);
        if (!row) return std::unexpected(row.error());
        if (!*row) continue;
        auto c = buildCase(s, project, **row);
        if (!c) return std::unexpected(c.error());
        // A case without versions (deleted) drops out; the positions close up.
        if (*c) out.push_back(std::move(**c));
    }
    return out;
}

std::expected<test::SequenceVersion, sql::Error> buildSequenceVersion(sql::Session& s, const sequenceVersionRow& row,
                                                                      const domain::id::ProjectID& project) {
    test::SequenceVersion v;
    v.VersionNr = row.VersionNr;
    v.Description = row.Description;
    v.Message = row.Message;
    v.IsMinor = row.IsMinor;
    v.CreationDate = row.CreationDate;
    auto pre = getPreconditionsSequence(s, row.ID);
    if (!pre) return std::unexpected(pre.error());
    v.Preconditions = std::move(*pre);
    auto cases = listSequenceVersionCases(s, row.ID, project);
    if (!cases) return std::unexpected(cases.error());
    v.Cases = std::move(*cases);
    auto ids = s.Table("test_sequence_version_testers")
                   .Where("test_sequence_version = ?", row.ID)
                   .Distinct()
                   .Pluck<std::int64_t>("user_id");
    if (!ids) return std::unexpected(ids.error());
    auto testers = testersByUserRowIDs(s, *ids);
    if (!testers) return std::unexpected(testers.error());
    v.Tester = std::move(*testers);
    test::UpdateInfo(v);
    return v;
}

}  // namespace

sql::Status saveSequenceVersions(sql::Session& s, const sequenceRow& row,
                                 const std::vector<test::SequenceVersion>& versions) {
    auto stored = s.Table("test_sequence_versions").Where("test_sequence_id = ?", row.Id).Count();
    if (!stored) return std::unexpected(stored.error());
    const auto count = static_cast<std::size_t>(*stored);
    if (versions.size() < count) {
        return sql::Fail(fmt::format("test sequence {} carries {} versions, fewer than the {} stored",
                                     QuoteName(row.Name), versions.size(), count));
    }
    for (std::size_t i = 0; i < versions.size() - count; ++i) {
        if (auto st = saveSequenceVersion(s, row, versions[i]); !st) return st;
    }
    return {};
}

std::expected<gojson::List<test::SequenceVersion>, sql::Error> listSequenceVersions(
    sql::Session& s, const sequenceRow& row, const domain::id::ProjectID& project) {
    auto rows = listSequenceVersionRows(s, row.Id);
    if (!rows) return std::unexpected(rows.error());
    auto out = gojson::List<test::SequenceVersion>::Make();
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        auto v = buildSequenceVersion(s, r, project);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace qrv::store
