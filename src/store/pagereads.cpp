// The page reads of the case and sequence stores: summaries of a project's cases and sequences,
// a case's outline and one of its versions, and whole cases and sequences, each in a fixed
// number of statements.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>

#include "store/cases_sql.h"
#include "store/caseversions.h"
#include "store/labels_roles.h"
#include "store/projects_sql.h"
#include "store/reads.h"
#include "store/sequences_sql.h"
#include "store/sqltime.h"

namespace qrv::store {

namespace test = domain::test;
namespace project = domain::project;
using domain::id::ProjectID;
using domain::id::TestID;

namespace {

// A case version's header row, with the row ids it belongs to.
struct headerRow {
    std::int64_t CaseID = 0;
    std::string CaseName;
    std::int64_t VersionID = 0;
    int VersionNr = 0;
    std::string Message;
    bool IsMinor = false;
    platform::timeutil::Time CreationDate;
    int StepCount = 0;
    std::int64_t Duration = 0;  // nanoseconds; a case version's
    int VersionCount = 0;
    static sql::Mapping<headerRow> SqlMapping() {
        using R = headerRow;
        return sql::Mapping<R>("test_case_versions")
            .Field("CaseID", &R::CaseID)
            .Field("CaseName", &R::CaseName)
            .Field("VersionID", &R::VersionID)
            .Field("VersionNr", &R::VersionNr)
            .Field("Message", &R::Message)
            .Field("IsMinor", &R::IsMinor)
            .Field("CreationDate", &R::CreationDate)
            .Field("StepCount", &R::StepCount)
            .Field("Duration", &R::Duration)
            .Field("VersionCount", &R::VersionCount);
    }
};

// The versions of the cases that `cases` (SQL selecting case row ids) names, numbered per case
// from the newest (rank 1) down, with their step counts and the count of versions of their case.
std::string rankedCaseVersions(const std::string& cases) {
    return "SELECT v.id AS version_id, v.test_case_id AS case_id, v.version_nr, v.message, v.is_minor, "
           "v.creation_date, v.duration, (SELECT COUNT(*) FROM test_steps s WHERE s.test_case_version_id = v.id) AS step_count, "
           "COUNT(*) OVER (PARTITION BY v.test_case_id) AS version_count, "
           "ROW_NUMBER() OVER (PARTITION BY v.test_case_id ORDER BY v.version_nr DESC, v.id DESC) AS rank "
           "FROM test_case_versions v WHERE v.test_case_id IN (" +
           cases + ")";
}

// The same for the versions of the project's sequences; step_count counts the cases of a
// version that still have versions.
const std::string kRankedSequenceVersions =
    "SELECT v.id AS version_id, v.test_sequence_id AS case_id, v.version_nr, v.message, v.is_minor, v.creation_date, "
    "(SELECT COUNT(*) FROM test_sequence_version_test_cases p WHERE p.test_sequence_version = v.id AND "
    "EXISTS (SELECT 1 FROM test_case_versions cv WHERE cv.test_case_id = p.test_case)) AS step_count, "
    "COUNT(*) OVER (PARTITION BY v.test_sequence_id) AS version_count, "
    "ROW_NUMBER() OVER (PARTITION BY v.test_sequence_id ORDER BY v.version_nr DESC, v.id DESC) AS rank "
    "FROM test_sequence_versions v WHERE v.test_sequence_id IN (SELECT id FROM test_sequences WHERE project_id = ?)";

// A case of a sequence version by its position, with the row id of the case's newest version.
struct positionRow {
    std::int64_t SequenceVersion = 0;
    std::int64_t CaseVersion = 0;
    std::int64_t CaseRow = 0;
    static sql::Mapping<positionRow> SqlMapping() {
        return sql::Mapping<positionRow>("test_sequence_version_test_cases")
            .Field("SequenceVersion", &positionRow::SequenceVersion)
            .Field("CaseVersion", &positionRow::CaseVersion)
            .Field("CaseRow", &positionRow::CaseRow);
    }
};

// The newest version of a sequence with its description; a precondition of one.
struct outlineVersionRow {
    std::int64_t Sequence = 0;
    std::int64_t VersionID = 0;
    std::string Description;
    static sql::Mapping<outlineVersionRow> SqlMapping() {
        using R = outlineVersionRow;
        return sql::Mapping<R>("test_sequence_versions")
            .Field("Sequence", &R::Sequence)
            .Field("VersionID", &R::VersionID)
            .Field("Description", &R::Description);
    }
};
struct outlinePreconditionRow {
    std::int64_t Id = 0;
    std::int64_t TestVersion = 0;
    std::string Content;
    static sql::Mapping<outlinePreconditionRow> SqlMapping() {
        using R = outlinePreconditionRow;
        return sql::Mapping<R>("test_sequence_preconditions")
            .Field("Id", &R::Id)
            .Field("TestVersion", &R::TestVersion)
            .Field("Content", &R::Content);
    }
};

VersionHeader headerFrom(const headerRow& r) {
    return VersionHeader{.VersionNr = r.VersionNr,
                         .Message = r.Message,
                         .IsMinor = r.IsMinor,
                         .CreationDate = r.CreationDate,
                         .StepCount = r.StepCount,
                         .Duration = domain::duration::Duration(r.Duration)};
}

// Row ids as the JSON array a statement reads them from.
template <class Row>
std::string idArray(const std::vector<Row>& rows, std::int64_t Row::*id) {
    std::string out = "[";
    for (const auto& r : rows) {
        if (r.*id == 0) continue;
        if (out.size() > 1) out += ',';
        out += std::to_string(r.*id);
    }
    out += ']';
    return out;
}

// The variants linked to the case versions named (a JSON array of row ids), as linkedVariants
// gives them: each once per version, by version and then variant row id. One statement reads
// each variant concerned once with its names (as version row id 0, which no version has) and
// then per version the row ids of its variants as one text, rather than the names again for
// every link.
std::expected<std::vector<linkedVariantRow>, sql::Error> variantsOfVersions(sql::Session& s,
                                                                            const std::string& versions) {
    // Each variant concerned once (a join from the ids reads fewer rows than a list of every link).
    const std::string linked =
        "SELECT DISTINCT l.project_variant FROM json_each(?) j "
        "JOIN test_case_version_project_variants l ON l.test_case_version = j.value";
    std::vector<linkedVariantRow> rows;
    if (auto st = s.Select(rows,
                           "SELECT 0 AS case_version, v.id AS variant_id, v.version_id AS version_id, "
                           "v.name AS variant_name, pv.name AS version_name FROM project_variants v "
                           "JOIN project_versions pv ON pv.id = v.version_id WHERE v.id IN (" +
                               linked +
                               ") "
                               "UNION ALL SELECT test_case_version, 0, 0, group_concat(project_variant), '' "
                               "FROM test_case_version_project_variants "
                               "WHERE test_case_version IN (SELECT value FROM json_each(?)) GROUP BY test_case_version",
                           versions, versions);
        !st)
        return std::unexpected(st.error());
    std::unordered_map<std::int64_t, const linkedVariantRow*> named;
    std::vector<std::pair<std::int64_t, std::int64_t>> links;  // (case version, variant)
    links.reserve(rows.size());
    for (const auto& r : rows) {
        if (r.CaseVersion == 0) {
            named.emplace(r.VariantID, &r);
            continue;
        }
        const char* at = r.VariantName.data();
        const char* const end = at + r.VariantName.size();
        while (at < end) {
            std::int64_t variant = 0;
            auto read = std::from_chars(at, end, variant);
            if (read.ec != std::errc()) return std::unexpected(sql::Error("unreadable variant ids " + r.VariantName));
            links.emplace_back(r.CaseVersion, variant);
            at = read.ptr < end && *read.ptr == ',' ? read.ptr + 1 : read.ptr;
        }
    }
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end()), links.end());
    std::vector<linkedVariantRow> out;
    out.reserve(links.size());
    for (const auto& [version, variant] : links) {
        auto it = named.find(variant);
        if (it == named.end()) continue;
        out.push_back(*it->second);
        out.back().CaseVersion = version;
    }
    return out;
}

// The SUT versions of each run of variant rows, by version row id. Runs that list the same
// variants share their version records (the summaries only read them).
std::map<std::int64_t, test::SUTVersions> sutVersionsByVersion(const std::vector<linkedVariantRow>& variants) {
    std::map<std::int64_t, test::SUTVersions> out;
    std::map<std::vector<std::int64_t>, test::SUTVersions> made;
    std::vector<std::int64_t> key;
    for (const auto& [version, run] : runsBy(variants, &linkedVariantRow::CaseVersion)) {
        key.clear();
        for (std::size_t i = run.first; i < run.second; ++i) key.push_back(variants[i].VariantID);
        auto known = made.find(key);
        if (known == made.end()) {
            known =
                made.emplace(key, sutVersionsOfVariants(variants.cbegin() + static_cast<std::ptrdiff_t>(run.first),
                                                        variants.cbegin() + static_cast<std::ptrdiff_t>(run.second)))
                    .first;
        }
        out.emplace(version, known->second);
    }
    return out;
}

// A label linked to a test, or (with Test 0, which no test has) a label concerned with its
// fields.
struct labelLinkRow {
    std::int64_t Test = 0;
    std::int64_t Label = 0;
    std::string Name;
    std::string Description;
    std::string Color;
    static sql::Mapping<labelLinkRow> SqlMapping() {
        using R = labelLinkRow;
        return sql::Mapping<R>("project_labels")
            .Field("Test", &R::Test)
            .Field("Label", &R::Label)
            .Field("Name", &R::Name)
            .Field("Description", &R::Description)
            .Field("Color", &R::Color);
    }
};

// The labels of the tests that `tests` (SQL selecting test row ids with one parameter) names, as
// linkedLabels gives them: by test row id, each label once. As for the variants, one statement
// reads each label concerned once and then the links as row ids.
std::expected<std::map<std::int64_t, json::List<project::Label>>, sql::Error> labelsOfTests(sql::Session& s,
                                                                                            test::TestKind kind,
                                                                                            const std::string& tests,
                                                                                            std::int64_t arg) {
    const bool isCase = kind == test::TestKind::Case;
    const std::string table = isCase ? "test_case_labels" : "test_sequence_labels";
    const std::string column = isCase ? "test_case" : "test_sequence";
    // The tests joined to their links (`tests` selects their ids as id).
    const std::string linksOf = "FROM (" + tests + ") t JOIN " + table + " l ON l." + column + " = t.id";
    std::vector<labelLinkRow> rows;
    if (auto st = s.Select(rows,
                           "SELECT 0 AS test, id AS label, name, description, color FROM project_labels WHERE id IN "
                           "(SELECT DISTINCT l.label " +
                               linksOf +
                               ") "
                               "UNION ALL SELECT l." +
                               column + ", l.label, '', '', '' " + linksOf,
                           arg, arg);
        !st)
        return std::unexpected(st.error());
    std::unordered_map<std::int64_t, const labelLinkRow*> named;
    std::vector<std::pair<std::int64_t, std::int64_t>> links;  // (test, label)
    links.reserve(rows.size());
    for (const auto& r : rows) {
        if (r.Test == 0) named.emplace(r.Label, &r);
        else links.emplace_back(r.Test, r.Label);
    }
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end()), links.end());
    std::map<std::int64_t, json::List<project::Label>> out;
    for (const auto& [testRow, label] : links) {
        auto it = named.find(label);
        if (it == named.end()) continue;
        out[testRow].push_back(project::Label{
            .Name = it->second->Name, .Description = it->second->Description, .Color = it->second->Color});
    }
    return out;
}

// The newest version of each case of the project (the highest number, the last saved among
// equal ones), by the case's name: one look-up per case in the index of its versions, rather
// than a ranking of every version. Without step counts that column reads 0.
std::string newestCaseVersions(bool stepCounts) {
    return std::string(
               "SELECT c.id AS case_id, c.name AS case_name, v.id AS version_id, v.version_nr, v.message, "
               "v.is_minor, v.creation_date, v.duration, ") +
           (stepCounts ? "(SELECT COUNT(*) FROM test_steps s WHERE s.test_case_version_id = v.id)" : "0") +
           " AS step_count, "
           "(SELECT COUNT(*) FROM test_case_versions w WHERE w.test_case_id = c.id) AS version_count "
           "FROM test_cases c JOIN test_case_versions v ON v.id = (SELECT w.id FROM test_case_versions w "
           "WHERE w.test_case_id = c.id ORDER BY w.version_nr DESC, w.id DESC LIMIT 1) "
           "WHERE c.project_id = ? ORDER BY c.name";
}

// What a page reads of the summaries.
bool withLabels(SummaryParts parts) {
    return parts != SummaryParts::WithoutLabels && parts != SummaryParts::MatrixRows;
}
bool withSUTVersions(SummaryParts parts) {
    return parts != SummaryParts::WithoutSUTVersions && parts != SummaryParts::ListRows;
}
bool withStepCounts(SummaryParts parts) { return parts != SummaryParts::ListRows && parts != SummaryParts::MatrixRows; }

std::expected<std::vector<CaseSummary>, sql::Error> readSummaries(sql::Session& s, const ProjectID& id,
                                                                  SummaryParts parts) {
    auto pr = lookupProjectRowID(s, id);
    if (!pr) return std::unexpected(pr.error());
    std::vector<headerRow> rows;
    if (auto st = s.Select(rows, newestCaseVersions(withStepCounts(parts)), *pr); !st)
        return std::unexpected(st.error());
    std::map<std::int64_t, json::List<project::Label>> labels;
    if (withLabels(parts)) {
        auto linked = labelsOfTests(s, test::TestKind::Case, "SELECT id FROM test_cases WHERE project_id = ?", *pr);
        if (!linked) return std::unexpected(linked.error());
        labels = std::move(*linked);
    }
    // The variants of the versions just read, named by their row ids.
    std::map<std::int64_t, test::SUTVersions> versions;
    if (withSUTVersions(parts)) {
        auto variants = variantsOfVersions(s, idArray(rows, &headerRow::VersionID));
        if (!variants) return std::unexpected(variants.error());
        versions = sutVersionsByVersion(*variants);
    }

    std::vector<CaseSummary> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        CaseSummary c;
        c.Id = r.CaseID;
        c.Name = std::move(r.CaseName);
        c.Project = id;
        c.Labels = takeLabels(labels, r.CaseID);
        c.VersionCount = r.VersionCount;
        c.Newest = headerFrom(r);
        if (auto listed = versions.find(r.VersionID); listed != versions.end()) {
            c.Versions = std::move(listed->second);
        } else {
            c.Versions = test::SUTVersions::Make();
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Every sequence of the project by name with its newest version where it has one; step_count
// counts the cases of that version that still have versions.
std::string newestSequenceVersions(bool stepCounts) {
    return std::string(
               "SELECT q.id AS case_id, q.name AS case_name, v.id AS version_id, v.version_nr, v.message, "
               "v.is_minor, v.creation_date, ") +
           (stepCounts
                ? "(SELECT COUNT(*) FROM test_sequence_version_test_cases p WHERE p.test_sequence_version = v.id "
                  "AND EXISTS (SELECT 1 FROM test_case_versions cv WHERE cv.test_case_id = p.test_case))"
                : "0") +
           " AS step_count, "
           "(SELECT COUNT(*) FROM test_sequence_versions w WHERE w.test_sequence_id = q.id) AS version_count "
           "FROM test_sequences q LEFT JOIN test_sequence_versions v ON v.id = (SELECT w.id FROM test_sequence_versions w "
           "WHERE w.test_sequence_id = q.id ORDER BY w.version_nr DESC, w.id DESC LIMIT 1) "
           "WHERE q.project_id = ? ORDER BY q.name";
}

// The cases of the sequence versions named (a JSON array), in their order, each by its own
// newest version; a case without versions has dropped out.
const std::string kPositionsOfVersions =
    "SELECT p.test_sequence_version AS sequence_version, (SELECT w.id FROM test_case_versions w "
    "WHERE w.test_case_id = p.test_case ORDER BY w.version_nr DESC, w.id DESC LIMIT 1) AS case_version, "
    "p.test_case AS case_row FROM test_sequence_version_test_cases p WHERE p.test_sequence_version IN (SELECT value FROM json_each(?)) "
    "AND EXISTS (SELECT 1 FROM test_case_versions cv WHERE cv.test_case_id = p.test_case) "
    "ORDER BY p.test_sequence_version, p.case_index, p.id";

}  // namespace

// What a project's sequence summaries are made of: every sequence with its newest version's
// header, their labels (when asked for) and the cases of those versions (when their SUT versions
// are asked for).
struct SequenceRows {
    std::vector<headerRow> Rows;
    std::map<std::int64_t, json::List<project::Label>> Labels;
    std::vector<positionRow> Positions;
};

namespace {

std::expected<SequenceRows, sql::Error> readSequenceRows(sql::Session& s, const ProjectID& id, SummaryParts parts) {
    auto pr = lookupProjectRowID(s, id);
    if (!pr) return std::unexpected(pr.error());
    SequenceRows out;
    if (auto st = s.Select(out.Rows, newestSequenceVersions(withStepCounts(parts)), *pr); !st)
        return std::unexpected(st.error());
    if (withLabels(parts)) {
        auto linked =
            labelsOfTests(s, test::TestKind::Sequence, "SELECT id FROM test_sequences WHERE project_id = ?", *pr);
        if (!linked) return std::unexpected(linked.error());
        out.Labels = std::move(*linked);
    }
    if (withSUTVersions(parts)) {
        if (auto st = s.Select(out.Positions, kPositionsOfVersions, idArray(out.Rows, &headerRow::VersionID)); !st)
            return std::unexpected(st.error());
    }
    return out;
}

// The SUT versions of the positions' case versions from the project's case summaries: a summary
// holds its newest version's SUT versions (and a version without any is left out, as a read of
// the versions' variants leaves it).
std::map<std::int64_t, test::SUTVersions> caseVersionsFrom(const std::vector<positionRow>& positions,
                                                           const std::vector<CaseSummary>& cases) {
    std::unordered_map<std::int64_t, const test::SUTVersions*> byCase;
    byCase.reserve(cases.size());
    for (const auto& c : cases) {
        if (!c.Versions.empty()) byCase.emplace(c.Id, &c.Versions);
    }
    std::map<std::int64_t, test::SUTVersions> out;
    for (const auto& p : positions) {
        if (auto it = byCase.find(p.CaseRow); it != byCase.end()) out.emplace(p.CaseVersion, *it->second);
    }
    return out;
}

// The summaries of the rows, with the SUT versions of the positions' case versions.
std::vector<SequenceSummary> summariesOf(SequenceRows got, const ProjectID& id, SummaryParts parts,
                                         const std::map<std::int64_t, test::SUTVersions>& caseVersions) {
    const auto& positions = got.Positions;
    const auto positionRuns = runsBy(positions, &positionRow::SequenceVersion);
    std::vector<SequenceSummary> out;
    out.reserve(got.Rows.size());
    for (auto& r : got.Rows) {
        SequenceSummary q;
        q.Kind = test::TestKind::Sequence;
        q.Id = r.CaseID;
        q.Name = std::move(r.CaseName);
        q.Project = id;
        q.Labels = takeLabels(got.Labels, r.CaseID);
        q.VersionCount = r.VersionCount;
        q.Versions = test::SUTVersions::Make();
        if (r.VersionID != 0) q.Newest = headerFrom(r);
        if (r.VersionID != 0 && withSUTVersions(parts)) {
            // The SUT versions every case lists, computed as for the version itself.
            std::vector<test::Case> cases;
            if (auto run = positionRuns.find(r.VersionID); run != positionRuns.end()) {
                for (std::size_t i = run->second.first; i < run->second.second; ++i) {
                    test::CaseVersion v;
                    if (auto listed = caseVersions.find(positions[i].CaseVersion); listed != caseVersions.end())
                        v.Versions = listed->second;
                    test::Case c;
                    c.TestCaseVersions.push_back(std::move(v));
                    cases.push_back(std::move(c));
                }
            }
            if (auto common = test::CalculateSUTVariants(cases)) q.Versions = std::move(*common);
        }
        out.push_back(std::move(q));
    }
    return out;
}

std::expected<std::vector<SequenceSummary>, sql::Error> readSequenceSummaries(sql::Session& s, const ProjectID& id,
                                                                              SummaryParts parts) {
    auto got = readSequenceRows(s, id, parts);
    if (!got) return std::unexpected(got.error());
    std::map<std::int64_t, test::SUTVersions> caseVersions;
    if (withSUTVersions(parts)) {
        auto variants = variantsOfVersions(s, idArray(got->Positions, &positionRow::CaseVersion));
        if (!variants) return std::unexpected(variants.error());
        caseVersions = sutVersionsByVersion(*variants);
    }
    return summariesOf(std::move(*got), id, parts, caseVersions);
}

// The summaries, then the newest versions' descriptions, preconditions and cases: eight
// statements however many sequences, versions and cases the project holds.
std::expected<std::vector<SequenceOutline>, sql::Error> readSequenceOutlines(sql::Session& s, const ProjectID& id) {
    auto summaries = readSequenceSummaries(s, id, SummaryParts::All);
    if (!summaries) return std::unexpected(summaries.error());
    auto pr = lookupProjectRowID(s, id);
    if (!pr) return std::unexpected(pr.error());
    const std::string newest = "SELECT version_id FROM (" + kRankedSequenceVersions + ") WHERE rank = 1";
    std::vector<outlineVersionRow> versions;
    auto st = s.Select(versions,
                       "SELECT r.case_id AS sequence, r.version_id, v.description FROM (" + kRankedSequenceVersions +
                           ") r JOIN test_sequence_versions v ON v.id = r.version_id WHERE r.rank = 1",
                       *pr);
    if (!st) return std::unexpected(st.error());
    std::vector<outlinePreconditionRow> preconditions;
    st = s.Select(preconditions,
                  "SELECT id, test_version, content FROM test_sequence_preconditions WHERE test_version IN (" + newest +
                      ") ORDER BY test_version, id",
                  *pr);
    if (!st) return std::unexpected(st.error());
    // Each case of a newest version by its own newest version; the row's CaseID is the sequence
    // version it stands in.
    std::vector<headerRow> cases;
    st = s.Select(cases,
                  "SELECT p.test_sequence_version AS case_id, t.name AS case_name, c.version_nr, c.message, "
                  "c.is_minor, c.creation_date, c.duration, c.step_count "
                  "FROM test_sequence_version_test_cases p JOIN (" +
                      rankedCaseVersions("SELECT test_case FROM test_sequence_version_test_cases WHERE "
                                         "test_sequence_version IN (" +
                                         newest + ")") +
                      ") c ON c.case_id = p.test_case AND c.rank = 1 JOIN test_cases t ON t.id = p.test_case "
                      "WHERE p.test_sequence_version IN (" +
                      newest +
                      ") "
                      "ORDER BY p.test_sequence_version, p.case_index, p.id",
                  *pr, *pr);
    if (!st) return std::unexpected(st.error());
    const auto preconditionRuns = runsBy(preconditions, &outlinePreconditionRow::TestVersion);
    const auto caseRuns = runsBy(cases, &headerRow::CaseID);
    std::map<std::int64_t, const outlineVersionRow*> bySequence;
    for (const auto& v : versions) bySequence.emplace(v.Sequence, &v);

    std::vector<SequenceOutline> out;
    out.reserve(summaries->size());
    for (auto& summary : *summaries) {
        SequenceOutline o;
        o.Preconditions = json::List<test::Precondition>::Make();
        if (auto v = bySequence.find(summary.Id); v != bySequence.end()) {
            const std::int64_t version = v->second->VersionID;
            o.Description = v->second->Description;
            if (auto run = preconditionRuns.find(version); run != preconditionRuns.end()) {
                for (std::size_t i = run->second.first; i < run->second.second; ++i) {
                    const auto& p = preconditions[i];
                    o.Preconditions.push_back({.Id = p.Id, .TestVersion = p.TestVersion, .Content = p.Content});
                }
            }
            if (auto run = caseRuns.find(version); run != caseRuns.end()) {
                for (std::size_t i = run->second.first; i < run->second.second; ++i)
                    o.Cases.push_back({cases[i].CaseName, headerFrom(cases[i])});
            }
        }
        o.Summary = std::move(summary);
        out.push_back(std::move(o));
    }
    return out;
}

std::expected<std::optional<CaseOutline>, sql::Error> readOutline(sql::Session& s, const TestID& id) {
    auto pr = lookupProjectRowID(s, id);
    if (!pr) return std::unexpected(pr.error());
    std::vector<headerRow> rows;
    auto st = s.Select(rows,
                       "SELECT c.id AS case_id, c.name AS case_name, v.id AS version_id, v.version_nr, v.message, "
                       "v.is_minor, v.creation_date, v.duration, "
                       "(SELECT COUNT(*) FROM test_steps s WHERE s.test_case_version_id = v.id) AS step_count "
                       "FROM test_cases c JOIN test_case_versions v ON v.test_case_id = c.id "
                       "WHERE c.project_id = ? AND c.name = ? AND c.deleted = 0 ORDER BY v.version_nr DESC, v.id DESC",
                       *pr, id.Test());
    if (!st) return std::unexpected(st.error());
    if (rows.empty()) return std::optional<CaseOutline>{};
    CaseOutline o;
    o.Case.Id = rows.front().CaseID;
    o.Case.ProjectID = *pr;
    o.Case.Name = rows.front().CaseName;
    o.Case.Project = id;
    o.Versions.reserve(rows.size());
    for (const auto& r : rows) o.Versions.push_back(headerFrom(r));
    auto labels = linkedLabels(s, test::TestKind::Case, "?", sql::Values(o.Case.Id));
    if (!labels) return std::unexpected(labels.error());
    o.Case.Labels = takeLabels(*labels, o.Case.Id);
    return std::optional<CaseOutline>(std::move(o));
}

std::expected<std::optional<test::CaseVersion>, sql::Error> readVersion(sql::Session& s, const test::Case& c,
                                                                        int versionNr) {
    std::vector<caseVersionRow> rows;
    auto st = s.Table("test_case_versions")
                  .Where("test_case_id = ? AND version_nr = ?", c.Id, versionNr)
                  .OrderBy("id")
                  .Limit(1)
                  .Find(rows);
    if (!st) return std::unexpected(st.error());
    if (rows.empty()) return std::optional<test::CaseVersion>{};
    auto v = buildCaseVersion(s, rows.front());
    if (!v) return std::unexpected(v.error());
    v->Case = c.ID();
    return std::optional<test::CaseVersion>(std::move(*v));
}

template <class T>
std::expected<T, domain::errs::Error> toDomain(std::expected<T, sql::Error>&& r) {
    if (!r) return std::unexpected(ToError(r.error()));
    return std::move(*r);
}

}  // namespace

std::expected<std::vector<test::Case>, domain::errs::Error> casesSQL::ListWholeCases(const ProjectID& id) {
    return toDomain(e.Read([&](sql::Session& s) -> std::expected<std::vector<test::Case>, sql::Error> {
        auto pr = lookupProjectRowID(s, id);
        if (!pr) return std::unexpected(pr.error());
        auto rows = listCaseRows(s, *pr);
        if (!rows) return std::unexpected(rows.error());
        auto built = buildCases(s, id, *rows, "SELECT id FROM test_cases WHERE project_id = ?", sql::Values(*pr));
        if (!built) return std::unexpected(built.error());
        std::vector<test::Case> out;
        for (auto& c : *built) {
            if (c) out.push_back(std::move(*c));
        }
        sortCases(out);
        return out;
    }));
}

std::expected<std::vector<test::Case>, domain::errs::Error> casesSQL::GetCasesByName(
    const ProjectID& id, const std::vector<std::string>& names) {
    if (names.empty()) return std::vector<test::Case>{};
    return toDomain(e.Read([&](sql::Session& s) -> std::expected<std::vector<test::Case>, sql::Error> {
        auto pr = lookupProjectRowID(s, id);
        if (!pr) return std::unexpected(pr.error());
        // The rows are picked by comparing names here, byte for byte as a look-up by name does.
        auto all = listCaseRows(s, *pr);
        if (!all) return std::unexpected(all.error());
        const std::set<std::string, std::less<>> wanted(names.begin(), names.end());
        std::vector<caseRow> rows;
        std::string ids = "[";
        for (auto& row : *all) {
            if (!wanted.contains(row.Name)) continue;
            if (!rows.empty()) ids += ',';
            ids += std::to_string(row.Id);
            rows.push_back(std::move(row));
        }
        ids += ']';
        auto built = buildCases(s, id, rows, "SELECT value FROM json_each(?)", sql::Values(ids));
        if (!built) return std::unexpected(built.error());
        std::map<std::string, const test::Case*, std::less<>> byName;
        for (const auto& c : *built) {
            if (c) byName.emplace(c->Name, &*c);
        }
        std::vector<test::Case> out;
        for (const auto& name : names) {
            if (auto it = byName.find(name); it != byName.end()) out.push_back(*it->second);
        }
        return out;
    }));
}

std::expected<std::vector<test::Sequence>, domain::errs::Error> sequencesSQL::ListWholeSequences(const ProjectID& id) {
    return toDomain(e.Read([&](sql::Session& s) -> std::expected<std::vector<test::Sequence>, sql::Error> {
        auto pr = lookupProjectRowID(s, id);
        if (!pr) return std::unexpected(pr.error());
        std::vector<sequenceRow> rows;
        if (auto st = s.Table("test_sequences").Where("project_id = ?", *pr).OrderBy("name").Find(rows); !st)
            return std::unexpected(st.error());
        auto out = buildSequences(s, id, rows, "SELECT id FROM test_sequences WHERE project_id = ?", sql::Values(*pr));
        if (!out) return std::unexpected(out.error());
        sortSequences(*out);
        return std::move(*out);
    }));
}

std::expected<std::vector<CaseSummary>, domain::errs::Error> casesSQL::ListCaseSummaries(const ProjectID& id,
                                                                                         SummaryParts parts) {
    return summaries_.GetFound(
        e, ProjectKey(id, static_cast<int>(parts)),
        [&] { return toDomain(e.Read([&](sql::Session& s) { return readSummaries(s, id, parts); })); }, SummaryWeight);
}

std::expected<std::vector<SequenceSummary>, domain::errs::Error> sequencesSQL::ListSequenceSummaries(
    const ProjectID& id, SummaryParts parts) {
    return summaries_.GetFound(
        e, ProjectKey(id, static_cast<int>(parts)),
        [&] { return toDomain(e.Read([&](sql::Session& s) { return readSequenceSummaries(s, id, parts); })); },
        SummaryWeight);
}

std::expected<std::vector<SequenceSummary>, domain::errs::Error> sequencesSQL::ListSequenceSummariesOf(
    const ProjectID& id, const std::vector<CaseSummary>& cases) {
    // The rows are kept between writes; the caller's case summaries (which may have been read
    // before a write that this read comes after) are joined to them at every call.
    auto weigh = [](const SequenceRows& got) {
        std::size_t bytes = 0;
        for (const auto& r : got.Rows) bytes += r.CaseName.size() + r.Message.size();
        return Weight(got.Rows.size() + got.Positions.size(), bytes);
    };
    auto got = matrixRows_.GetFound(
        e, ProjectKey(id),
        [&] {
            return toDomain(e.Read([&](sql::Session& s) { return readSequenceRows(s, id, SummaryParts::MatrixRows); }));
        },
        weigh);
    if (!got) return std::unexpected(got.error());
    auto caseVersions = caseVersionsFrom(got->Positions, cases);
    return summariesOf(std::move(*got), id, SummaryParts::MatrixRows, caseVersions);
}

std::expected<std::vector<SequenceOutline>, domain::errs::Error> sequencesSQL::ListSequenceOutlines(
    const ProjectID& id) {
    return toDomain(e.Read([&](sql::Session& s) { return readSequenceOutlines(s, id); }));
}

std::expected<std::optional<CaseOutline>, domain::errs::Error> casesSQL::GetCaseOutline(const TestID& id) {
    auto weigh = [](const CaseOutline& o) {
        std::size_t rows = 1 + o.Versions.size();
        std::size_t bytes = o.Case.Name.size();
        AddLabels(o.Case.Labels, rows, bytes);
        for (const auto& v : o.Versions) bytes += v.Message.size();
        return Weight(rows, bytes);
    };
    return outlines_.Get(
        e, TestKey(id), [&] { return toDomain(e.Read([&](sql::Session& s) { return readOutline(s, id); })); }, weigh);
}

std::expected<std::shared_ptr<const std::string>, domain::errs::Error> casesSQL::GetCaseJSON(const TestID& id) {
    return json_.Get(e, TestKey(id), [&]() -> SharedTexts::Result {
        auto c = Get(id);
        if (!c) return std::unexpected(c.error());
        if (!*c) return SharedTexts::Text{};
        return std::make_shared<const std::string>(test::MarshalCase(std::move(**c)));
    });
}

test::CaseVersion DetachedCaseVersion::operator()(const test::CaseVersion& v) const {
    test::CaseVersion out = v;
    DetachValues(out.Versions);
    DetachValues(out.Tester);
    return out;
}

std::expected<std::optional<test::CaseVersion>, domain::errs::Error> casesSQL::GetCaseVersion(const test::Case& c,
                                                                                              int versionNr) {
    auto read = [&] { return toDomain(e.Read([&](sql::Session& s) { return readVersion(s, c, versionNr); })); };
    auto weigh = [](const test::CaseVersion& v) {
        std::size_t bytes = v.Description.size() + v.Message.size();
        for (const auto& step : v.Steps) bytes += step.Action.size() + step.ExpectedResult.size();
        for (const auto& pre : v.Preconditions) bytes += pre.Content.size();
        return Weight(v.Steps.size() + v.Preconditions.size() + v.Versions.size() + v.Tester.size(), bytes);
    };
    auto got = versions_.Get(e, fmt::format("{}:{}", c.Id, versionNr), read, weigh);
    // The version names its case as the caller knows it.
    if (got && *got) (*got)->Case = c.ID();
    return got;
}

}  // namespace qrv::store
