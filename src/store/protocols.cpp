#include "store/protocols_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "store/cases_sql.h"
#include "store/sequences_sql.h"
#include "store/store.h"
#include "store/testrows.h"
#include "store/users_sql.h"

namespace qrv::store {

namespace test = domain::test;
namespace json = qrv::platform::json;
using domain::duration::Duration;
using domain::id::ActorID;
using domain::id::ProjectID;
using domain::id::ProtocolID;
using domain::id::TestID;
using domain::id::TestVersionID;

sql::Mapping<caseProtocolRow> caseProtocolRow::SqlMapping() {
    return sql::Mapping<caseProtocolRow>("test_case_protocols")
        .Field("Id", &caseProtocolRow::Id)
        .Field("ProtocolNr", &caseProtocolRow::ProtocolNr)
        .Field("TestCase", &caseProtocolRow::TestCase)
        .Field("TestVersion", &caseProtocolRow::TestVersion)
        .Field("TestSequence", &caseProtocolRow::TestSequence)
        .Field("ProjectRowId", &caseProtocolRow::ProjectRowId)
        .Field("Tester", &caseProtocolRow::Tester)
        .Field("IsAnonymous", &caseProtocolRow::IsAnonymous)
        .Field("SUTVersion", &caseProtocolRow::SUTVersion)
        .Field("SUTVariant", &caseProtocolRow::SUTVariant)
        .Field("ExecutionDate", &caseProtocolRow::ExecutionDate)
        .Field("Result", &caseProtocolRow::Result)
        .Field("Comment", &caseProtocolRow::Comment)
        .Field("OtherNeededTime", &caseProtocolRow::OtherNeededTime);
}

sql::Mapping<stepProtocolRow> stepProtocolRow::SqlMapping() {
    return sql::Mapping<stepProtocolRow>("test_case_step_protocols")
        .Field("Id", &stepProtocolRow::Id)
        .Field("TestCase", &stepProtocolRow::TestCase)
        .Field("CaseProtocol", &stepProtocolRow::CaseProtocol)
        .Field("NeededTime", &stepProtocolRow::NeededTime)
        .Field("ObservedBehavior", &stepProtocolRow::ObservedBehavior)
        .Field("Result", &stepProtocolRow::Result)
        .Field("Comment", &stepProtocolRow::Comment)
        .Field("Visited", &stepProtocolRow::Visited);
}

sql::Mapping<preconditionResultRow> preconditionResultRow::SqlMapping() {
    return sql::Mapping<preconditionResultRow>("test_case_protocols_precondition_results")
        .Field("Id", &preconditionResultRow::Id)
        .Field("ProtocolId", &preconditionResultRow::ProtocolId)
        .Field("PreconditionId", &preconditionResultRow::PreconditionId)
        .Field("PreconditionResult", &preconditionResultRow::PreconditionResult);
}

sql::Mapping<sequenceProtocolRow> sequenceProtocolRow::SqlMapping() {
    return sql::Mapping<sequenceProtocolRow>("test_sequence_protocols")
        .Field("Id", &sequenceProtocolRow::Id)
        .Field("ProtocolNr", &sequenceProtocolRow::ProtocolNr)
        .Field("TestSequence", &sequenceProtocolRow::TestSequence)
        .Field("TestVersion", &sequenceProtocolRow::TestVersion)
        .Field("ProjectRowId", &sequenceProtocolRow::ProjectRowId)
        .Field("Result", &sequenceProtocolRow::Result)
        .Field("Tester", &sequenceProtocolRow::Tester)
        .Field("IsAnonymous", &sequenceProtocolRow::IsAnonymous)
        .Field("SUTVersion", &sequenceProtocolRow::SUTVersion)
        .Field("SUTVariant", &sequenceProtocolRow::SUTVariant)
        .Field("ExecutionDate", &sequenceProtocolRow::ExecutionDate)
        .Field("OtherNeededTime", &sequenceProtocolRow::OtherNeededTime);
}

namespace {

constexpr const char* kCaseProtocols = "test_case_protocols";
constexpr const char* kStepProtocols = "test_case_step_protocols";
constexpr const char* kCasePreconditionResults = "test_case_protocols_precondition_results";
constexpr const char* kSequenceProtocols = "test_sequence_protocols";
constexpr const char* kSequencePreconditionResults = "test_sequence_protocols_precondition_results";

sql::Error fromDomain(const domain::errs::Error& e) { return sql::Error(e.Text()); }

// The stored name of a result. A number outside the five results would be stored as its digits,
// which no read can convert back: every list holding the row would fail, so it is refused here.
std::expected<std::string, sql::Error> resultName(test::Result r) {
    if (!test::IsValidResult(r)) return sql::Fail(fmt::format("invalid result {}", test::Integer(r)));
    return test::String(r);
}

// A stored result's name read back (defined with the reading below).
std::expected<test::Result, sql::Error> readResult(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Saving

// The preconditions of the version of that number of the case (isCase) or sequence row.
std::expected<std::set<std::int64_t>, sql::Error> versionPreconditions(sql::Session& s, bool isCase,
                                                                       std::int64_t testRowID, std::int64_t versionNr) {
    auto ids = s.Table(isCase ? "test_case_preconditions" : "test_sequence_preconditions")
                   .Where(isCase ? "test_version IN (SELECT id FROM test_case_versions WHERE test_case_id = ? AND "
                                   "version_nr = ?)"
                                 : "test_version IN (SELECT id FROM test_sequence_versions WHERE test_sequence_id = ? "
                                   "AND version_nr = ?)",
                          testRowID, versionNr)
                   .Pluck<std::int64_t>("id");
    if (!ids) return std::unexpected(ids.error());
    return std::set<std::int64_t>(ids->begin(), ids->end());
}

// A result names a precondition of the protocol's own test version, or none (0): an id from a
// client never links another test's precondition, whose text the protocol would show.
sql::Status insertPreconditionResults(sql::Session& s, const char* table, std::int64_t protocolRowID,
                                      const std::vector<test::PreconditionResult>& results, std::int64_t testRowID,
                                      std::int64_t versionNr) {
    if (std::any_of(results.begin(), results.end(), [](const auto& r) { return r.Precondition.Id != 0; })) {
        auto own = versionPreconditions(s, table == std::string_view(kCasePreconditionResults), testRowID, versionNr);
        if (!own) return std::unexpected(own.error());
        for (const auto& r : results) {
            if (r.Precondition.Id != 0 && !own->contains(r.Precondition.Id)) {
                return sql::Fail(fmt::format("the precondition {} is not one of version {} of the test row {}",
                                             r.Precondition.Id, versionNr, testRowID));
            }
        }
    }
    std::vector<preconditionResultRow> rows;
    rows.reserve(results.size());
    for (const auto& r : results) {
        rows.push_back(preconditionResultRow{
            .Id = 0, .ProtocolId = protocolRowID, .PreconditionId = r.Precondition.Id, .PreconditionResult = r.Result});
    }
    return s.InsertAll(table, rows);
}

// Inserts the protocol under that case row and project row, with its step protocols and
// precondition results; gives the protocol's row.
std::expected<std::int64_t, sql::Error> insertCaseProtocol(sql::Session& s, const test::CaseExecutionProtocol& p,
                                                           std::int64_t caseRowID, std::int64_t projectRowID) {
    auto result = resultName(p.Result);
    if (!result) return std::unexpected(result.error());
    std::vector<stepProtocolRow> steps;
    steps.reserve(p.StepProtocols.size());
    for (const auto& step : p.StepProtocols) {
        auto stepResult = resultName(step.Result);
        if (!stepResult) return std::unexpected(stepResult.error());
        steps.push_back(stepProtocolRow{.Id = 0,
                                        .TestCase = 0,
                                        .CaseProtocol = p.ProtocolNr,
                                        .NeededTime = step.NeededTime.Nanoseconds(),
                                        .ObservedBehavior = step.ObservedBehavior,
                                        .Result = std::move(*stepResult),
                                        .Comment = step.Comment,
                                        .Visited = static_cast<std::int8_t>(step.Visited ? 1 : 0)});
    }

    caseProtocolRow row{.Id = 0,
                        .ProtocolNr = p.ProtocolNr,
                        .TestCase = caseRowID,
                        .TestVersion = p.TestVersion.TestVersion(),
                        .TestSequence = 0,
                        .ProjectRowId = projectRowID,
                        .Tester = p.UserName,
                        .IsAnonymous = p.IsAnonymous,
                        .SUTVersion = p.SUTVersion,
                        .SUTVariant = p.SUTVariant,
                        .ExecutionDate = p.ExecutionDate,
                        .Result = std::move(*result),
                        .Comment = p.Comment,
                        .OtherNeededTime = p.OtherNeededTime.Nanoseconds()};

    if (auto st = s.Insert(kCaseProtocols, row); !st) return std::unexpected(st.error());

    for (auto& step : steps) step.TestCase = row.Id;
    if (auto st = s.InsertAll(kStepProtocols, steps); !st) return std::unexpected(st.error());
    if (auto st = insertPreconditionResults(s, kCasePreconditionResults, row.Id, p.PreconditionResults, caseRowID,
                                            p.TestVersion.TestVersion());
        !st)
        return std::unexpected(st.error());
    return row.Id;
}

sql::Status saveCaseProtocol(sql::Session& s, const test::CaseExecutionProtocol& p) {
    const TestID& testID = p.TestVersion;
    auto testCase = testrows::TestByID(s, testID, true);
    if (!testCase) return std::unexpected(testCase.error());
    if (!*testCase) return std::unexpected(testrows::MissingTest(testID.Test(), true));
    auto row = insertCaseProtocol(s, p, (*testCase)->id, (*testCase)->projectRowID);
    if (!row) return std::unexpected(row.error());
    return {};
}

// What a run's save reads of the case row it began on: the row, or nullopt when it is gone or
// deleted (then refused holds the answer).
std::expected<std::optional<caseRow>, sql::Error> liveCaseOfRun(sql::Session& s, std::int64_t caseRowID) {
    std::vector<caseRow> found;
    if (auto st = s.Table("test_cases").Where("id = ?", caseRowID).Find(found); !st) return std::unexpected(st.error());
    if (found.empty() || found.front().Deleted) return std::optional<caseRow>{};
    return std::optional<caseRow>(std::move(found.front()));
}

// The number of a new protocol of the test row: one more than the highest stored under the name
// the row has now (its own, whatever names it had, and those of deleted tests of that name).
// Read in the write transaction that inserts the protocol, so that a rename or a save committed
// before it is seen and none can come between.
std::expected<std::int32_t, sql::Error> nextProtocolNr(sql::Session& s, bool isCase, std::int64_t projectRowID,
                                                       const std::string& name) {
    auto numbers = s.Table(isCase ? kCaseProtocols : kSequenceProtocols)
                       .Where(isCase ? "project_row_id = ? AND test_case IN "
                                       "(SELECT id FROM test_cases WHERE project_id = ? AND name = ?)"
                                     : "project_row_id = ? AND test_sequence IN "
                                       "(SELECT id FROM test_sequences WHERE project_id = ? AND name = ?)",
                              projectRowID, projectRowID, name)
                       .OrderByDesc("protocol_nr")
                       .Limit(1)
                       .Pluck<std::int32_t>("protocol_nr");
    if (!numbers) return std::unexpected(numbers.error());
    const std::int32_t highest = numbers->empty() ? 0 : numbers->front();
    if (highest == std::numeric_limits<std::int32_t>::max())
        return sql::Fail(fmt::format("no protocol number left for the test \"{}\"", name));
    return highest + 1;
}

// The 409 of a run that another request stored meanwhile under the same run and position.
domain::errs::Error savedAlready() {
    return domain::errs::Error::Answer(409, "Saved already",
                                       "This run was saved already, by another request that sent it at the same time. "
                                       "Nothing more was saved; its protocol is in the list of protocols.",
                                       "A save of a run met the one another request stored.",
                                       std::source_location::current());
}

// Puts the run's mark on the protocol row just inserted. Two saves of the same run and position
// are ordered by the write transaction, so the second finds the first; the unique index stands
// behind that, and its refusal is the 409 that says the run was saved already.
sql::Status markRun(sql::Session& s, const char* table, std::int64_t row, const store::RunMark& run,
                    std::optional<domain::errs::Error>& refused) {
    std::vector<std::pair<std::string, sql::Value>> columns{{"run_token", run.token}};
    if (table == std::string_view(kCaseProtocols)) columns.emplace_back("run_position", run.position);
    auto n = s.Table(table).Where("id = ?", row).Set(columns);
    if (!n) {
        if ((n.error().code & 0xff) == 19 /* SQLITE_CONSTRAINT */) refused = savedAlready();
        return std::unexpected(n.error());
    }
    if (*n != 1) return sql::Fail(fmt::format("marked {} protocol rows of a run instead of one", *n));
    return {};
}

// The 400 of a save whose form state carries no run the server began.
domain::errs::Error withoutRun(bool isCase, std::string_view log) {
    if (!isCase) return test::InvalidSequenceProtocol("does not carry the run its start page began.", log);
    return domain::errs::Error::Answer(400, "Invalid protocol",
                                       "The protocol sent by your client does not carry the run its start page began. "
                                       "Nothing was saved.",
                                       std::string(log), std::source_location::current());
}

// A run's case protocol, stored into exactly the case row the run began on, numbered and marked
// as the run's in the same transaction; what the run stored at that position before, if any.
std::expected<store::RunSaved, sql::Error> saveCaseProtocolOfRun(sql::Session& s, std::int64_t caseRowID,
                                                                 const test::CaseExecutionProtocol& p,
                                                                 const store::RunMark& run,
                                                                 std::optional<domain::errs::Error>& refused) {
    if (run.token.empty()) {
        refused = withoutRun(true, "Refused to store a case protocol that names no run.");
        return sql::Fail(refused->LogMessage());
    }
    std::vector<caseProtocolRow> earlier;
    if (auto st =
            s.Table(kCaseProtocols).Where("run_token = ? AND run_position = ?", run.token, run.position).Find(earlier);
        !st)
        return std::unexpected(st.error());
    if (!earlier.empty()) {
        // The save sent again: the first one's protocol, nothing more. The same run and position
        // for another case row is no resend of this save.
        if (earlier.front().TestCase != caseRowID) {
            refused = savedAlready();
            return sql::Fail(refused->LogMessage());
        }
        auto result = readResult(earlier.front().Result);
        if (!result) return std::unexpected(result.error());
        return store::RunSaved{
            .row = earlier.front().Id, .number = earlier.front().ProtocolNr, .result = *result, .again = true};
    }
    auto live = liveCaseOfRun(s, caseRowID);
    if (!live) return std::unexpected(live.error());
    if (!*live) {
        refused = test::DeletedDuringRun(p.TestVersion.Test(), true);
        return sql::Fail(refused->LogMessage());
    }
    auto project = testrows::ProjectRowID(s, p.TestVersion);
    if (!project) return std::unexpected(project.error());
    auto versions = s.Table("test_case_versions")
                        .Where("test_case_id = ? AND version_nr = ?", caseRowID, p.TestVersion.TestVersion())
                        .Pluck<std::int64_t>("id");
    if (!versions) return std::unexpected(versions.error());
    if (!*project || **project != (*live)->ProjectID || versions->empty()) {
        refused = domain::errs::Error::Answer(
            400, "Invalid protocol",
            "The protocol sent by your client does not belong to this test case or holds values that are not "
            "allowed. Nothing was saved.",
            fmt::format("Refused to store a protocol of {:+} into the case row {}, which is of another project or "
                        "lacks that version.",
                        p.TestVersion, caseRowID),
            std::source_location::current());
        return sql::Fail(refused->LogMessage());
    }
    auto nr = nextProtocolNr(s, true, (*live)->ProjectID, (*live)->Name);
    if (!nr) return std::unexpected(nr.error());
    test::CaseExecutionProtocol numbered = p;
    numbered.ProtocolNr = *nr;
    auto row = insertCaseProtocol(s, numbered, caseRowID, (*live)->ProjectID);
    if (!row) return std::unexpected(row.error());
    if (auto st = markRun(s, kCaseProtocols, *row, run, refused); !st) return std::unexpected(st.error());
    return store::RunSaved{.row = *row, .number = *nr, .result = p.Result, .again = false};
}

// What the store holds of each case protocol of a list.
struct listedCaseProtocol {
    std::int64_t projectRow = 0;         // the row of the listed project
    bool caseFound = false;              // the listed test case has a live row in that project
    std::optional<caseProtocolRow> row;  // the stored protocol of that case, version and number
};

// Resolves a list of case protocol ids against the live cases of their names, with three
// statements per project the list names (the project, its listed cases, their listed
// protocols), whatever its length. A missing owner or project fails as the single look-ups do.
std::expected<std::vector<listedCaseProtocol>, sql::Error> resolveListed(sql::Session& s,
                                                                         const std::vector<ProtocolID>& ids) {
    std::vector<listedCaseProtocol> out(ids.size());
    std::map<ProjectID, std::vector<std::size_t>> byProject;
    for (std::size_t i = 0; i < ids.size(); ++i) byProject[static_cast<const ProjectID&>(ids[i])].push_back(i);

    for (const auto& [project, positions] : byProject) {
        auto projectRow = testrows::RequireProjectRowID(s, project);
        if (!projectRow) return std::unexpected(projectRow.error());

        std::vector<std::string> names;
        for (std::size_t i : positions) names.push_back(ids[i].Test());
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::vector<caseRow> cases;
        if (auto st = s.Table("test_cases")
                          .Where("project_id = ? AND deleted = 0", *projectRow)
                          .In("name", names)
                          .OrderBy("id")
                          .Find(cases);
            !st) {
            return std::unexpected(st.error());
        }
        std::map<std::string, std::int64_t> caseByName;
        std::map<std::int64_t, const std::string*> nameOf;
        for (const auto& c : cases) {
            auto [it, fresh] = caseByName.emplace(c.Name, c.Id);
            if (fresh) nameOf.emplace(c.Id, &it->first);
        }

        std::vector<std::int64_t> caseIDs;
        std::vector<std::int32_t> numbers;
        for (std::size_t i : positions) {
            auto it = caseByName.find(ids[i].Test());
            if (it == caseByName.end()) continue;
            caseIDs.push_back(it->second);
            numbers.push_back(ids[i].Protocol);
        }
        std::sort(caseIDs.begin(), caseIDs.end());
        caseIDs.erase(std::unique(caseIDs.begin(), caseIDs.end()), caseIDs.end());
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        std::vector<caseProtocolRow> rows;
        if (!caseIDs.empty()) {
            if (auto st = s.Table(kCaseProtocols)
                              .Where("project_row_id = ?", *projectRow)
                              .In("test_case", caseIDs)
                              .In("protocol_nr", numbers)
                              .OrderBy("id")
                              .Find(rows);
                !st)
                return std::unexpected(st.error());
        }
        // The first row of a name, version and number, where older data holds it twice.
        std::map<std::tuple<std::string, std::int32_t, std::int32_t>, const caseProtocolRow*> byKey;
        for (const auto& r : rows) {
            auto name = nameOf.find(r.TestCase);
            if (name == nameOf.end()) continue;
            byKey.emplace(std::make_tuple(*name->second, r.TestVersion, r.ProtocolNr), &r);
        }

        for (std::size_t i : positions) {
            auto& e = out[i];
            e.projectRow = *projectRow;
            if (!caseByName.contains(ids[i].Test())) continue;
            e.caseFound = true;
            auto r = byKey.find(std::make_tuple(ids[i].Test(), ids[i].TestVersion(), ids[i].Protocol));
            if (r != byKey.end()) e.row = *r->second;
        }
    }
    return out;
}

// Links the listed case protocols of the sequence's project to the sequence protocol row, in
// one statement. A listed protocol that is linked already, or listed twice, is refused: refused
// holds the answer, and the failure rolls the whole save back.
sql::Status tagCaseProtocolsAsSequence(sql::Session& s, const std::vector<ProtocolID>& caseProtocols,
                                       const testrows::Test& sequence, std::int64_t sequenceProtocolRowID,
                                       std::optional<domain::errs::Error>& refused) {
    auto listed = resolveListed(s, caseProtocols);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::int64_t> link;
    for (std::size_t i = 0; i < caseProtocols.size(); ++i) {
        const listedCaseProtocol& e = (*listed)[i];
        // A case that cannot be found ends the linking; what was listed before is linked.
        if (!e.caseFound) break;
        if (e.projectRow != sequence.projectRowID || !e.row) continue;
        const bool twice = std::find(link.begin(), link.end(), e.row->Id) != link.end();
        if (e.row->TestSequence != 0 || twice) {
            refused = test::InvalidSequenceProtocol(
                fmt::format("lists at position {} a protocol that {}.", i + 1,
                            twice ? "it lists before" : "belongs to another sequence protocol"),
                fmt::format("Refused to link {:+} to a sequence protocol: {}.", caseProtocols[i],
                            twice ? "it is listed twice" : "it is linked to another one"));
            return sql::Fail(refused->LogMessage());
        }
        link.push_back(e.row->Id);
    }
    if (link.empty()) return {};
    auto n = s.Table(kCaseProtocols)
                 .Where("test_sequence = 0")
                 .In("id", link)
                 .Set({{"test_sequence", sequenceProtocolRowID}});
    if (!n) return std::unexpected(n.error());
    if (*n != static_cast<std::int64_t>(link.size())) {
        return sql::Fail(fmt::format("linked {} of {} case protocols", *n, link.size()));
    }
    return {};
}

// Inserts the sequence protocol under that sequence row and project row, with its precondition
// results; gives the protocol's row.
std::expected<std::int64_t, sql::Error> insertSequenceProtocol(sql::Session& s,
                                                               const test::SequenceExecutionProtocol& p,
                                                               std::int64_t sequenceRowID, std::int64_t projectRowID) {
    auto result = resultName(p.Result);
    if (!result) return std::unexpected(result.error());
    sequenceProtocolRow row{.Id = 0,
                            .ProtocolNr = p.ProtocolNr,
                            .TestSequence = sequenceRowID,
                            .TestVersion = p.TestVersion.TestVersion(),
                            .ProjectRowId = projectRowID,
                            .Result = std::move(*result),
                            .Tester = p.UserName,
                            .IsAnonymous = p.IsAnonymous,
                            .SUTVersion = p.SUTVersion,
                            .SUTVariant = p.SUTVariant,
                            .ExecutionDate = p.ExecutionDate,
                            .OtherNeededTime = p.OtherNeededTime.Nanoseconds()};
    if (auto st = s.Insert(kSequenceProtocols, row); !st) return std::unexpected(st.error());
    if (auto st = insertPreconditionResults(s, kSequencePreconditionResults, row.Id, p.PreconditionResults,
                                            sequenceRowID, p.TestVersion.TestVersion());
        !st) {
        return std::unexpected(st.error());
    }
    return row.Id;
}

sql::Status saveSequenceProtocol(sql::Session& s, const test::SequenceExecutionProtocol& p,
                                 std::optional<domain::errs::Error>& refused) {
    const TestID& testID = p.TestVersion;
    auto sequence = testrows::TestByID(s, testID, false);
    if (!sequence) return std::unexpected(sequence.error());
    if (!*sequence) return std::unexpected(testrows::MissingTest(testID.Test(), false));
    auto row = insertSequenceProtocol(s, p, (*sequence)->id, (*sequence)->projectRowID);
    if (!row) return std::unexpected(row.error());
    return tagCaseProtocolsAsSequence(s, p.CaseExecutionProtocols, **sequence, *row, refused);
}

// The case protocol rows a sequence run lists, with what decides whether they may be linked.
struct runCaseProtocolRow {
    std::int64_t Id = 0;
    std::int64_t TestCase = 0;
    std::int64_t TestSequence = 0;
    std::int64_t ProjectRowId = 0;
    std::string RunToken;
    std::int64_t RunPosition = 0;
    bool CaseDeleted = false;
    std::string CaseName;
    static sql::Mapping<runCaseProtocolRow> SqlMapping() {
        using R = runCaseProtocolRow;
        return sql::Mapping<R>("test_case_protocols")
            .Field("Id", &R::Id)
            .Field("TestCase", &R::TestCase)
            .Field("TestSequence", &R::TestSequence)
            .Field("ProjectRowId", &R::ProjectRowId)
            .Field("RunToken", &R::RunToken)
            .Field("RunPosition", &R::RunPosition)
            .Field("CaseDeleted", &R::CaseDeleted)
            .Field("CaseName", &R::CaseName);
    }
};

// A sequence run's protocol (with its last case protocol, when given) and the links of its case
// protocols: every check is made on what this write transaction reads, so that a deletion
// committed before it is seen and one after it finds everything linked. Any refusal (refused
// holds the answer) rolls the whole save back, the last case protocol and the number included.
std::expected<store::SequenceRunSaved, sql::Error> saveSequenceProtocolOfRun(
    sql::Session& s, std::int64_t sequenceRowID, const test::SequenceExecutionProtocol& p,
    const std::vector<std::int64_t>& caseRows, const std::vector<std::int64_t>& protocolRows,
    const std::string& runToken, const test::CaseExecutionProtocol* lastCase,
    std::optional<domain::errs::Error>& refused) {
    auto refuse = [&](domain::errs::Error e) -> std::unexpected<sql::Error> {
        refused = std::move(e);
        return sql::Fail(refused->LogMessage());
    };
    auto invalid = [&](std::string problem, std::string log) {
        return refuse(test::InvalidSequenceProtocol(problem, log));
    };
    if (caseRows.size() != protocolRows.size() + (lastCase ? 1 : 0)) {
        throw std::logic_error("saveSequenceProtocolOfRun: one case row per listed case protocol");
    }
    if (runToken.empty()) return refuse(withoutRun(false, "Refused to store a sequence protocol that names no run."));
    std::vector<sequenceProtocolRow> earlier;
    if (auto st = s.Table(kSequenceProtocols).Where("run_token = ?", runToken).Find(earlier); !st)
        return std::unexpected(st.error());
    if (!earlier.empty()) {
        // The save sent again: what the first one stored, nothing more.
        auto linked = s.Table(kCaseProtocols)
                          .Where("test_sequence = ? AND run_token = ?", earlier.front().Id, runToken)
                          .OrderBy("run_position")
                          .Pluck<std::int64_t>("id");
        if (!linked) return std::unexpected(linked.error());
        auto result = readResult(earlier.front().Result);
        if (!result) return std::unexpected(result.error());
        return store::SequenceRunSaved{.sequence = {.row = earlier.front().Id,
                                                    .number = earlier.front().ProtocolNr,
                                                    .result = *result,
                                                    .again = true},
                                       .caseProtocolRows = std::move(*linked)};
    }
    auto sequence = getSequenceRowByID(s, sequenceRowID);
    if (!sequence) return std::unexpected(sequence.error());
    if (!*sequence) return refuse(test::DeletedDuringRun(p.TestVersion.Test(), false));
    auto project = testrows::ProjectRowID(s, p.TestVersion);
    if (!project) return std::unexpected(project.error());
    if (!*project || **project != (*sequence)->ProjectID || (*sequence)->Name != p.TestVersion.Test()) {
        return invalid("names another test.",
                       fmt::format("Refused to store a sequence protocol of {:+} into the sequence row {}.",
                                   static_cast<const TestID&>(p.TestVersion), sequenceRowID));
    }

    std::vector<runCaseProtocolRow> found;
    if (!protocolRows.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < protocolRows.size(); ++i) {
            if (i) list += ',';
            list += std::to_string(protocolRows[i]);
        }
        list += ']';
        if (auto st =
                s.Select(found,
                         "SELECT p.id, p.test_case, p.test_sequence, p.project_row_id, p.run_token, p.run_position, "
                         "c.deleted AS case_deleted, c.name AS case_name FROM test_case_protocols p JOIN test_cases c "
                         "ON c.id = p.test_case WHERE p.id IN (SELECT value FROM json_each(?))",
                         list);
            !st)
            return std::unexpected(st.error());
    }
    std::map<std::int64_t, const runCaseProtocolRow*> byID;
    for (const auto& r : found) byID.emplace(r.Id, &r);
    std::set<std::int64_t> seen;
    for (std::size_t i = 0; i < protocolRows.size(); ++i) {
        const std::string listedName =
            i < p.CaseExecutionProtocols.size() ? p.CaseExecutionProtocols[i].Test() : std::string();
        auto it = byID.find(protocolRows[i]);
        // A case protocol is removed only with its case row: its case is gone.
        if (it == byID.end()) return refuse(test::DeletedDuringRun(listedName, true, true));
        const runCaseProtocolRow& r = *it->second;
        // Only what this run saved, at that position: a row of another run, of a case run on its
        // own or of another project is none of it.
        if (r.RunToken != runToken || r.RunPosition != static_cast<std::int64_t>(i + 1)) {
            return invalid(fmt::format("lists at position {} a protocol that this run did not record.", i + 1),
                           fmt::format("Refused to link the case protocol row {} at position {}: another run (or "
                                       "position) stored it.",
                                       r.Id, i + 1));
        }
        if (r.ProjectRowId != (*sequence)->ProjectID || r.TestCase != caseRows[i]) {
            return invalid(fmt::format("lists at position {} a protocol that is not one of the test case at that "
                                       "position.",
                                       i + 1),
                           fmt::format("Refused to link the case protocol row {} at position {}, where the case row "
                                       "{} stands.",
                                       r.Id, i + 1, caseRows[i]));
        }
        if (r.CaseDeleted) return refuse(test::DeletedDuringRun(r.CaseName, true, true));
        if (!seen.insert(r.Id).second) {
            return invalid(fmt::format("lists the protocol at position {} twice.", i + 1),
                           fmt::format("Refused to link the case protocol row {} twice.", r.Id));
        }
        if (r.TestSequence != 0) {
            return invalid(
                fmt::format("lists at position {} a protocol that belongs to another sequence protocol.", i + 1),
                fmt::format("Refused to link the case protocol row {}: it is linked to another one.", r.Id));
        }
        if (i > 0 && protocolRows[i] <= protocolRows[i - 1]) {
            return invalid("lists its protocols in another order than they were saved.",
                           fmt::format("Refused to link the case protocol row {} after the row {}.", protocolRows[i],
                                       protocolRows[i - 1]));
        }
    }
    // Every case of the run must still stand, also one whose protocol could not be listed.
    for (std::int64_t c : caseRows) {
        auto live = liveCaseOfRun(s, c);
        if (!live) return std::unexpected(live.error());
        if (!*live) {
            const auto at = static_cast<std::size_t>(std::find(caseRows.begin(), caseRows.end(), c) - caseRows.begin());
            return refuse(test::DeletedDuringRun(
                at < p.CaseExecutionProtocols.size() ? p.CaseExecutionProtocols[at].Test() : std::string(), true,
                true));
        }
    }

    std::vector<std::int64_t> linked = protocolRows;
    if (lastCase) {
        const store::RunMark at{.token = runToken, .position = static_cast<std::int64_t>(caseRows.size())};
        auto last = saveCaseProtocolOfRun(s, caseRows.back(), *lastCase, at, refused);
        if (!last) return std::unexpected(last.error());
        linked.push_back(last->row);
    }
    auto nr = nextProtocolNr(s, false, (*sequence)->ProjectID, (*sequence)->Name);
    if (!nr) return std::unexpected(nr.error());
    test::SequenceExecutionProtocol numbered = p;
    numbered.ProtocolNr = *nr;
    auto row = insertSequenceProtocol(s, numbered, (*sequence)->Id, (*sequence)->ProjectID);
    if (!row) return std::unexpected(row.error());
    if (auto st = markRun(s, kSequenceProtocols, *row, store::RunMark{.token = runToken, .position = 0}, refused); !st)
        return std::unexpected(st.error());
    store::SequenceRunSaved saved{.sequence = {.row = *row, .number = *nr, .result = p.Result, .again = false},
                                  .caseProtocolRows = {}};
    if (!linked.empty()) {
        auto n = s.Table(kCaseProtocols).Where("test_sequence = 0").In("id", linked).Set({{"test_sequence", *row}});
        if (!n) return std::unexpected(n.error());
        if (*n != static_cast<std::int64_t>(linked.size())) {
            return sql::Fail(fmt::format("linked {} of {} case protocols", *n, linked.size()));
        }
    }
    saved.caseProtocolRows = std::move(linked);
    return saved;
}

// ---------------------------------------------------------------------------------------------
// Reading

// The names behind the row ids of one read, each looked up once.
// Narrows the query to the rows whose column holds one of the ids, in one statement however many
// ids there are (they go in as one JSON array parameter; In splits at the parameter limit).
std::string jsonIDs(const std::vector<std::int64_t>& ids) {
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) list += ',';
        list += std::to_string(ids[i]);
    }
    list += ']';
    return list;
}

sql::Query& whereIn(sql::Query& q, const char* column, const std::vector<std::int64_t>& ids) {
    return q.Where(std::string(column) + " IN (SELECT value FROM json_each(?))", jsonIDs(ids));
}

class Names {
public:
    explicit Names(sql::Session& s) : s_(s) {}

    // Names already read by the caller, so that they are not read again.
    void Know(std::int64_t caseRowID, std::string name) { cases_.emplace(caseRowID, std::move(name)); }
    void KnowProject(std::int64_t projectRowID, ProjectID id) { projects_.emplace(projectRowID, std::move(id)); }

    // The test id of a case (isCase) or sequence row and its project row. A missing test or
    // project row fails ("no test case with the id %d", "no project with the id %d"), a missing
    // owner with "no owner with the id %d": a protocol is never read without its test.
    std::expected<TestID, sql::Error> Test(std::int64_t testRowID, std::int64_t projectRowID, bool isCase) {
        auto& names = isCase ? cases_ : sequences_;
        auto it = names.find(testRowID);
        if (it == names.end()) {
            auto row = testrows::TestByRowID(s_, testRowID, isCase);
            if (!row) return std::unexpected(row.error());
            if (!*row) {
                return sql::Fail(fmt::format("no test {} with the id {}", isCase ? "case" : "sequence", testRowID));
            }
            it = names.emplace(testRowID, (*row)->name).first;
        }
        auto project = Project(projectRowID);
        if (!project) return std::unexpected(project.error());
        return TestID(*project, it->second, isCase);
    }

    std::expected<ProjectID, sql::Error> Project(std::int64_t projectRowID) {
        auto it = projects_.find(projectRowID);
        if (it != projects_.end()) return it->second;
        auto row = testrows::ProjectByID(s_, projectRowID);
        if (!row) return std::unexpected(row.error());
        if (!*row) return sql::Fail(fmt::format("no project with the id {}", projectRowID));
        auto owner = getOwnerRowByID(s_, (*row)->ownerID);
        if (!owner) return std::unexpected(owner.error());
        ProjectID id(ActorID(std::move(*owner)), (*row)->name);
        projects_.emplace(projectRowID, id);
        return id;
    }

    // The names of these test rows read in one statement, so that a list of protocols of many
    // tests looks up none of them one by one (rows that are gone are left to Test to report).
    sql::Status KnowTests(const std::vector<std::int64_t>& testRowIDs, bool isCase) {
        auto& names = isCase ? cases_ : sequences_;
        std::vector<std::int64_t> wanted;
        for (std::int64_t id : testRowIDs) {
            if (!names.contains(id)) wanted.push_back(id);
        }
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        if (wanted.empty()) return {};
        if (isCase) return knowRows<caseRow>(wanted, names);
        return knowRows<sequenceRow>(wanted, names);
    }

    // Names known already: a read of one test's protocols needs no look-ups.
    void Know(std::int64_t testRowID, bool isCase, const std::string& name, std::int64_t projectRowID,
              const ProjectID& project) {
        (isCase ? cases_ : sequences_).emplace(testRowID, name);
        projects_.emplace(projectRowID, project);
    }

    // Whether the case row is a deleted case's, when KnowTests read it; nullopt otherwise.
    std::optional<bool> CaseDeleted(std::int64_t caseRowID) const {
        if (auto it = caseDeleted_.find(caseRowID); it != caseDeleted_.end()) return it->second;
        return std::nullopt;
    }

private:
    template <class Row>
    sql::Status knowRows(const std::vector<std::int64_t>& ids, std::map<std::int64_t, std::string>& names) {
        std::vector<Row> rows;
        auto q = s_.Table<Row>();
        if (auto st = whereIn(q, "id", ids).Find(rows); !st) return st;
        for (auto& r : rows) {
            if constexpr (std::is_same_v<Row, caseRow>) caseDeleted_.insert_or_assign(r.Id, r.Deleted);
            names.emplace(r.Id, std::move(r.Name));
        }
        return {};
    }

    sql::Session& s_;
    std::map<std::int64_t, std::string> cases_;
    std::map<std::int64_t, std::string> sequences_;
    std::map<std::int64_t, ProjectID> projects_;
    std::map<std::int64_t, bool> caseDeleted_;
};

std::expected<test::Result, sql::Error> readResult(const std::string& text) {
    auto r = test::GetResultFromString(text);
    if (!r) return std::unexpected(fromDomain(r.error()));
    return *r;
}

// The rows of a child table of the given protocol rows, grouped by protocol row id, each group in
// row-id order.
template <class Row>
std::expected<std::map<std::int64_t, std::vector<Row>>, sql::Error> childRows(sql::Session& s, const char* table,
                                                                              const char* column,
                                                                              const std::vector<std::int64_t>& ids,
                                                                              std::int64_t Row::*key) {
    std::map<std::int64_t, std::vector<Row>> out;
    if (ids.empty()) return out;
    std::vector<Row> rows;
    auto q = s.Table(table);
    if (auto st = whereIn(q, column, ids).OrderBy("id").Find(rows); !st) return std::unexpected(st.error());
    for (auto& r : rows) out[r.*key].push_back(std::move(r));
    return out;
}

using preconditionResultsByProtocol = std::map<std::int64_t, json::List<test::PreconditionResult>>;

// A precondition row with the test row it belongs to: the case row of a case's precondition, the
// sequence row of the version of a sequence's.
struct ownedPreconditionRow {
    std::int64_t Id = 0;
    std::int64_t TestVersion = 0;
    std::string Content;
    std::int64_t TestRow = 0;
    static sql::Mapping<ownedPreconditionRow> SqlMapping() {
        return sql::Mapping<ownedPreconditionRow>("test_case_preconditions")
            .Field("Id", &ownedPreconditionRow::Id)
            .Field("TestVersion", &ownedPreconditionRow::TestVersion)
            .Field("Content", &ownedPreconditionRow::Content)
            .Field("TestRow", &ownedPreconditionRow::TestRow);
    }
};

// The precondition results of the given protocol rows (each with the row of its test): each
// result with the precondition of its id when that is one of the protocol's own test, else (the
// row gone, or a result stored before ids were checked that names another test's) an empty one.
std::expected<preconditionResultsByProtocol, sql::Error> preconditionResults(
    sql::Session& s, const char* resultTable, bool isCase, const std::map<std::int64_t, std::int64_t>& testOf) {
    std::vector<std::int64_t> ids;
    ids.reserve(testOf.size());
    for (const auto& [protocol, _] : testOf) ids.push_back(protocol);
    auto rows =
        childRows<preconditionResultRow>(s, resultTable, "protocol_id", ids, &preconditionResultRow::ProtocolId);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::int64_t> preconditionIDs;
    for (const auto& [_, group] : *rows) {
        for (const auto& r : group) {
            if (r.PreconditionId != 0) preconditionIDs.push_back(r.PreconditionId);
        }
    }
    std::map<std::int64_t, ownedPreconditionRow> preconditions;
    if (!preconditionIDs.empty()) {
        std::vector<ownedPreconditionRow> found;
        const std::string select =
            isCase ? "SELECT p.id, p.test_version, p.content, COALESCE(p.test_case, 0) AS test_row "
                     "FROM test_case_preconditions p WHERE p.id IN (SELECT value FROM json_each(?))"
                   : "SELECT p.id, p.test_version, p.content, v.test_sequence_id AS test_row "
                     "FROM test_sequence_preconditions p JOIN test_sequence_versions v ON v.id = p.test_version "
                     "WHERE p.id IN (SELECT value FROM json_each(?))";
        if (auto st = s.Select(found, select, jsonIDs(preconditionIDs)); !st) return std::unexpected(st.error());
        for (auto& p : found) preconditions.emplace(p.Id, std::move(p));
    }
    preconditionResultsByProtocol out;
    for (auto& [protocol, group] : *rows) {
        auto& list = out[protocol];
        const auto test = testOf.find(protocol);
        for (auto& r : group) {
            test::PreconditionResult pr;
            if (auto it = preconditions.find(r.PreconditionId);
                it != preconditions.end() && test != testOf.end() && it->second.TestRow == test->second) {
                pr.Precondition = test::Precondition{
                    .Id = it->second.Id, .TestVersion = it->second.TestVersion, .Content = it->second.Content};
            }
            pr.Result = std::move(r.PreconditionResult);
            list.push_back(std::move(pr));
        }
    }
    return out;
}

// The row ids of the protocol rows, in their order.
template <class Row>
std::vector<std::int64_t> rowIDs(const std::vector<Row>& rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.Id);
    return ids;
}

// Sets the fields that case and sequence protocols share from their row, whose texts it takes.
template <class Protocol, class Row>
void setSharedFields(Protocol& p, Row& r, TestID testID, test::Result result,
                     preconditionResultsByProtocol& preconditions) {
    p.TestVersion = TestVersionID(std::move(testID), r.TestVersion);
    p.ProtocolNr = r.ProtocolNr;
    p.Result = result;
    p.SUTVersion = std::move(r.SUTVersion);
    p.SUTVariant = std::move(r.SUTVariant);
    p.ExecutionDate = r.ExecutionDate;
    p.UserName = std::move(r.Tester);
    p.IsAnonymous = r.IsAnonymous;
    if (auto it = preconditions.find(r.Id); it != preconditions.end()) {
        p.PreconditionResults = std::move(it->second);
    }
    p.OtherNeededTime = Duration(r.OtherNeededTime);
}

// The case protocols of the rows, in their order; the first row that cannot be converted fails
// the read.
std::expected<std::vector<test::CaseExecutionProtocol>, sql::Error> buildCaseProtocols(
    sql::Session& s, Names& names, std::vector<caseProtocolRow>& rows) {
    const std::vector<std::int64_t> ids = rowIDs(rows);
    auto steps = childRows<stepProtocolRow>(s, kStepProtocols, "test_case", ids, &stepProtocolRow::TestCase);
    if (!steps) return std::unexpected(steps.error());
    std::map<std::int64_t, std::int64_t> caseOf;
    for (const auto& r : rows) caseOf.emplace(r.Id, r.TestCase);
    auto preconditions = preconditionResults(s, kCasePreconditionResults, true, caseOf);
    if (!preconditions) return std::unexpected(preconditions.error());

    std::vector<test::CaseExecutionProtocol> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        auto result = readResult(r.Result);
        if (!result) return std::unexpected(result.error());
        auto testID = names.Test(r.TestCase, r.ProjectRowId, true);
        if (!testID) return std::unexpected(testID.error());

        test::CaseExecutionProtocol p;
        setSharedFields(p, r, std::move(*testID), *result, *preconditions);
        if (auto it = steps->find(r.Id); it != steps->end()) {
            for (auto& step : it->second) {
                auto stepResult = readResult(step.Result);
                if (!stepResult) return std::unexpected(stepResult.error());
                p.StepProtocols.push_back(
                    test::StepExecutionProtocol{.NeededTime = Duration(step.NeededTime),
                                                .ObservedBehavior = std::move(step.ObservedBehavior),
                                                .Result = *stepResult,
                                                .Comment = std::move(step.Comment),
                                                .Visited = step.Visited != 0});
            }
        }
        p.Comment = std::move(r.Comment);
        out.push_back(std::move(p));
    }
    return out;
}

// A case protocol recorded in a sequence protocol, as its stored link finds it.
struct linkedCase {
    test::CaseExecutionProtocol protocol;
    std::int64_t caseRow = 0;
    bool deleted = false;  // its test case was deleted
};

// The case protocols linked to the sequence protocol rows (those of the sequence protocol's own
// project), by sequence protocol row, in the order saved, all read at once. Each is read in
// full, so that one that cannot be read fails the sequence protocols too; none is looked up by
// name, so a case renamed, or deleted and made again under its name, changes nothing of them.
std::expected<std::map<std::int64_t, std::vector<linkedCase>>, sql::Error> linkedCaseProtocols(
    sql::Session& s, Names& names, const std::vector<sequenceProtocolRow>& rows) {
    std::map<std::int64_t, std::vector<linkedCase>> out;
    if (rows.empty()) return out;
    const std::vector<std::int64_t> ids = rowIDs(rows);
    std::map<std::int64_t, std::int64_t> projectOf;
    for (const auto& r : rows) projectOf.emplace(r.Id, r.ProjectRowId);
    std::vector<caseProtocolRow> found;
    auto q = s.Table(kCaseProtocols);
    if (auto st = whereIn(q, "test_sequence", ids).OrderBy("id").Find(found); !st) return std::unexpected(st.error());
    std::vector<caseProtocolRow> own;
    std::vector<std::int64_t> cases;
    for (auto& c : found) {
        if (projectOf[c.TestSequence] != c.ProjectRowId) continue;
        cases.push_back(c.TestCase);
        own.push_back(std::move(c));
    }
    if (own.empty()) return out;
    if (auto st = names.KnowTests(cases, true); !st) return std::unexpected(st.error());
    // Whether each case was deleted comes with its name; only a case whose name was known before
    // is asked for.
    std::set<std::int64_t> deleted;
    std::vector<std::int64_t> unknown;
    for (std::int64_t c : cases) {
        auto known = names.CaseDeleted(c);
        if (!known) unknown.push_back(c);
        else if (*known) deleted.insert(c);
    }
    if (!unknown.empty()) {
        auto g = s.Table("test_cases").Where("deleted = 1");
        auto gone = whereIn(g, "id", unknown).Pluck<std::int64_t>("id");
        if (!gone) return std::unexpected(gone.error());
        deleted.insert(gone->begin(), gone->end());
    }
    auto built = buildCaseProtocols(s, names, own);
    if (!built) return std::unexpected(built.error());
    for (std::size_t i = 0; i < own.size(); ++i) {
        out[own[i].TestSequence].push_back(linkedCase{.protocol = std::move((*built)[i]),
                                                      .caseRow = own[i].TestCase,
                                                      .deleted = deleted.contains(own[i].TestCase)});
    }
    return out;
}

// The sequence protocols of the rows, in their order; with marks, also whether each listed case
// protocol's test case was deleted, position by position.
std::expected<std::vector<test::SequenceExecutionProtocol>, sql::Error> buildSequenceProtocolsMarked(
    sql::Session& s, Names& names, std::vector<sequenceProtocolRow>& rows, std::vector<std::vector<bool>>* marks) {
    std::map<std::int64_t, std::int64_t> sequenceOf;
    for (const auto& r : rows) sequenceOf.emplace(r.Id, r.TestSequence);
    auto preconditions = preconditionResults(s, kSequencePreconditionResults, false, sequenceOf);
    if (!preconditions) return std::unexpected(preconditions.error());
    auto linked = linkedCaseProtocols(s, names, rows);
    if (!linked) return std::unexpected(linked.error());

    std::vector<test::SequenceExecutionProtocol> out;
    out.reserve(rows.size());
    if (marks) marks->assign(rows.size(), {});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& r = rows[i];
        auto result = readResult(r.Result);
        if (!result) return std::unexpected(result.error());
        auto testID = names.Test(r.TestSequence, r.ProjectRowId, false);
        if (!testID) return std::unexpected(testID.error());

        test::SequenceExecutionProtocol p;
        setSharedFields(p, r, std::move(*testID), *result, *preconditions);
        if (auto it = linked->find(r.Id); it != linked->end()) {
            p.CaseExecutionProtocols = json::List<ProtocolID>::Make();
            for (const auto& c : it->second) {
                p.CaseExecutionProtocols.push_back(c.protocol.ID());
                if (marks) (*marks)[i].push_back(c.deleted);
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::expected<std::vector<test::SequenceExecutionProtocol>, sql::Error> buildSequenceProtocols(
    sql::Session& s, Names& names, std::vector<sequenceProtocolRow>& rows) {
    return buildSequenceProtocolsMarked(s, names, rows, nullptr);
}

// A failure of a single read: the read of the protocol rows is rolled back and aggregated, any
// other failure (the test's look-up, the conversion) is returned as it is.
struct readFailure {
    sql::Error error;
    bool aggregate = false;
};

template <class T>
using singleResult = std::expected<T, readFailure>;

template <class T>
std::unexpected<readFailure> plain(const std::expected<T, sql::Error>& r) {
    return std::unexpected(readFailure{r.error(), false});
}

template <class T, class F>
std::expected<T, domain::errs::Error> singleRead(const sql::Engine& e, F&& fn) {
    auto s = e.Connect();
    if (!s) return std::unexpected(ToError(s.error()));
    if (auto b = s->Begin(sql::TxMode::Read); !b) return std::unexpected(ToError(b.error()));
    singleResult<T> r = fn(*s);
    if (!r) {
        if (!r.error().aggregate) return std::unexpected(ToError(r.error().error));  // released: rolled back
        std::optional<sql::Error> rb;
        if (auto x = s->Rollback(); !x) rb = x.error();
        return std::unexpected(ToError(sql::Aggregate(r.error().error, rb)));
    }
    if (auto c = s->Commit(); !c) return std::unexpected(ToError(c.error()));
    return std::move(*r);
}

std::string testKind(bool isCase) { return isCase ? "test case" : "test sequence"; }

sql::Error missingProtocol(const ProtocolID& id, bool isCase) {
    return sql::Error(fmt::format("no {} protocol with number {} for version {} of {} {}", isCase ? "case" : "sequence",
                                  id.Protocol, id.TestVersion(), testKind(isCase), QuoteName(id.Test())));
}

const char* protocolTable(bool isCase) { return isCase ? kCaseProtocols : kSequenceProtocols; }

// The condition on the protocol rows of one test (its project row and test row).
const char* testCondition(bool isCase) {
    return isCase ? "project_row_id = ? AND test_case = ?" : "project_row_id = ? AND test_sequence = ?";
}

template <class Row, class Protocol>
using buildProtocols = std::expected<std::vector<Protocol>, sql::Error> (*)(sql::Session&, Names&, std::vector<Row>&);

// The protocols of the test, in row-id order; none for a test that has no row.
template <class Row, class Protocol>
std::expected<std::vector<Protocol>, sql::Error> testProtocols(sql::Session& s, const TestID& id, bool isCase,
                                                               buildProtocols<Row, Protocol> build) {
    auto t = testrows::TestByID(s, id, isCase);
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::vector<Protocol>{};
    std::vector<Row> rows;
    if (auto st = s.Table(protocolTable(isCase))
                      .Where(testCondition(isCase), (*t)->projectRowID, (*t)->id)
                      .OrderBy("id")
                      .Find(rows);
        !st)
        return std::unexpected(st.error());
    Names names(s);
    return build(s, names, rows);
}

// The protocols of the project's tests of one kind, in row-id order; none for a missing project.
template <class Row, class Protocol>
std::expected<std::vector<Protocol>, sql::Error> projectProtocols(sql::Session& s, const ProjectID& id, bool isCase,
                                                                  buildProtocols<Row, Protocol> build) {
    auto project = testrows::ProjectRowID(s, id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::vector<Protocol>{};
    std::vector<Row> rows;
    if (auto st = s.Table(protocolTable(isCase)).Where("project_row_id = ?", **project).OrderBy("id").Find(rows); !st)
        return std::unexpected(st.error());
    Names names(s);
    std::vector<std::int64_t> tests;
    tests.reserve(rows.size());
    for (const auto& r : rows) {
        if constexpr (std::is_same_v<Row, caseProtocolRow>) tests.push_back(r.TestCase);
        else tests.push_back(r.TestSequence);
    }
    if (auto st = names.KnowTests(tests, isCase); !st) return std::unexpected(st.error());
    return build(s, names, rows);
}

// The one protocol of the id: a missing test or protocol fails with its own error; a failed read
// of the protocol rows is rolled back and aggregated.
template <class Row, class Protocol>
singleResult<Protocol> oneProtocol(sql::Session& s, const ProtocolID& id, bool isCase,
                                   buildProtocols<Row, Protocol> build) {
    auto t = testrows::TestByID(s, id, isCase);
    if (!t) return plain(t);
    if (!*t) return std::unexpected(readFailure{testrows::MissingTest(id.Test(), isCase), false});
    std::vector<Row> rows;
    auto st = s.Table(protocolTable(isCase))
                  .Where(isCase ? "project_row_id = ? AND test_case = ? AND test_version = ? AND protocol_nr = ?"
                                : "project_row_id = ? AND test_sequence = ? AND test_version = ? AND protocol_nr = ?",
                         (*t)->projectRowID, (*t)->id, id.TestVersion(), id.Protocol)
                  .OrderBy("id")
                  .Limit(1)
                  .Find(rows);
    if (!st) return std::unexpected(readFailure{st.error(), true});
    if (rows.empty()) return std::unexpected(readFailure{missingProtocol(id, isCase), false});
    Names names(s);
    auto built = build(s, names, rows);
    if (!built) return plain(built);
    return std::move(built->front());
}

// The row of the sequence protocol of the id; a missing sequence or protocol fails as
// GetSequenceExecutionProtocol does.
singleResult<sequenceProtocolRow> sequenceProtocolRowOf(sql::Session& s, const ProtocolID& id) {
    auto t = testrows::TestByID(s, id, false);
    if (!t) return plain(t);
    if (!*t) return std::unexpected(readFailure{testrows::MissingTest(id.Test(), false), false});
    std::vector<sequenceProtocolRow> rows;
    auto st = s.Table(kSequenceProtocols)
                  .Where("project_row_id = ? AND test_sequence = ? AND test_version = ? AND protocol_nr = ?",
                         (*t)->projectRowID, (*t)->id, id.TestVersion(), id.Protocol)
                  .OrderBy("id")
                  .Limit(1)
                  .Find(rows);
    if (!st) return std::unexpected(readFailure{st.error(), true});
    if (rows.empty()) return std::unexpected(readFailure{missingProtocol(id, false), false});
    return std::move(rows.front());
}

// The marked sequence protocols of the rows.
std::expected<std::vector<MarkedSequenceProtocol>, sql::Error> markedSequenceProtocols(
    sql::Session& s, Names& names, std::vector<sequenceProtocolRow>& rows) {
    std::vector<std::vector<bool>> marks;
    auto built = buildSequenceProtocolsMarked(s, names, rows, &marks);
    if (!built) return std::unexpected(built.error());
    std::vector<MarkedSequenceProtocol> out;
    out.reserve(built->size());
    for (std::size_t i = 0; i < built->size(); ++i)
        out.push_back(MarkedSequenceProtocol{.Protocol = std::move((*built)[i]), .CaseDeleted = std::move(marks[i])});
    return out;
}

template <class T>
std::expected<T, domain::errs::Error> toDomain(std::expected<T, sql::Error>&& r) {
    if (!r) return std::unexpected(ToError(r.error()));
    return std::move(*r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Protocols

domain::errs::Status protocolsSQL::AddCaseProtocol(const test::CaseExecutionProtocol& protocol,
                                                   const test::CaseVersion& /*version*/) {
    auto st = e.Transact([&](sql::Session& s) { return saveCaseProtocol(s, protocol); });
    if (!st) return std::unexpected(ToError(st.error()));
    return {};
}

domain::errs::Status protocolsSQL::AddSequenceProtocol(const test::SequenceExecutionProtocol& protocol,
                                                       const test::SequenceVersion& /*version*/) {
    std::optional<domain::errs::Error> refused;
    auto st = e.Transact([&](sql::Session& s) { return saveSequenceProtocol(s, protocol, refused); });
    if (refused) return std::unexpected(*refused);
    if (!st) return std::unexpected(ToError(st.error()));
    return {};
}

std::expected<RunSaved, domain::errs::Error> protocolsSQL::AddCaseProtocolOfRun(
    std::int64_t caseRow, const test::CaseExecutionProtocol& protocol, const RunMark& run) {
    std::optional<domain::errs::Error> refused;
    auto saved = e.Transact([&](sql::Session& s) { return saveCaseProtocolOfRun(s, caseRow, protocol, run, refused); });
    if (refused) return std::unexpected(*refused);
    if (!saved) return std::unexpected(ToError(saved.error()));
    return *saved;
}

std::expected<SequenceRunSaved, domain::errs::Error> protocolsSQL::AddSequenceProtocolOfRun(
    std::int64_t sequenceRow, const test::SequenceExecutionProtocol& protocol,
    const std::vector<std::int64_t>& caseRows, const std::vector<std::int64_t>& caseProtocolRows,
    const std::string& runToken, const test::CaseExecutionProtocol* lastCase) {
    std::optional<domain::errs::Error> refused;
    auto saved = e.Transact([&](sql::Session& s) {
        return saveSequenceProtocolOfRun(s, sequenceRow, protocol, caseRows, caseProtocolRows, runToken, lastCase,
                                         refused);
    });
    if (refused) return std::unexpected(*refused);
    if (!saved) return std::unexpected(ToError(saved.error()));
    return *saved;
}

std::expected<std::vector<test::CaseExecutionProtocol>, domain::errs::Error>
protocolsSQL::GetCaseExecutionProtocolsByRow(const std::vector<std::int64_t>& rowIDs) {
    std::optional<domain::errs::Error> refused;
    auto read =
        toDomain(e.Read([&](sql::Session& s) -> std::expected<std::vector<test::CaseExecutionProtocol>, sql::Error> {
            std::vector<caseProtocolRow> found;
            if (!rowIDs.empty()) {
                auto q = s.Table(kCaseProtocols);
                if (auto st = whereIn(q, "id", rowIDs).Find(found); !st) return std::unexpected(st.error());
            }
            std::map<std::int64_t, const caseProtocolRow*> byID;
            for (const auto& r : found) byID.emplace(r.Id, &r);
            std::vector<caseProtocolRow> rows;
            rows.reserve(rowIDs.size());
            std::vector<std::int64_t> cases;
            for (std::size_t i = 0; i < rowIDs.size(); ++i) {
                const std::int64_t id = rowIDs[i];
                auto it = byID.find(id);
                if (it == byID.end()) {
                    refused = test::InvalidSequenceProtocol(
                        fmt::format("lists at position {} a protocol that is not stored.", i + 1),
                        fmt::format("Client sent a sequence protocol listing the case protocol row {}, which is not "
                                    "stored.",
                                    id));
                    return sql::Fail(refused->LogMessage());
                }
                rows.push_back(*it->second);
                cases.push_back(it->second->TestCase);
            }
            Names names(s);
            if (auto st = names.KnowTests(cases, true); !st) return std::unexpected(st.error());
            return buildCaseProtocols(s, names, rows);
        }));
    if (refused) return std::unexpected(*refused);
    return read;
}

std::expected<test::CaseExecutionProtocol, domain::errs::Error> protocolsSQL::GetCaseExecutionProtocol(
    const ProtocolID& id) {
    return singleRead<test::CaseExecutionProtocol>(
        e, [&](sql::Session& s) { return oneProtocol(s, id, true, &buildCaseProtocols); });
}

std::expected<std::vector<test::CaseExecutionProtocol>, domain::errs::Error> protocolsSQL::GetCaseExecutionProtocols(
    const TestID& id) {
    return toDomain(e.Read([&](sql::Session& s) { return testProtocols(s, id, true, &buildCaseProtocols); }));
}

std::expected<std::vector<test::CaseExecutionProtocol>, domain::errs::Error>
protocolsSQL::GetCaseExecutionProtocolsForProject(const ProjectID& id) {
    return toDomain(e.Read([&](sql::Session& s) { return projectProtocols(s, id, true, &buildCaseProtocols); }));
}

std::expected<test::SequenceExecutionProtocol, domain::errs::Error> protocolsSQL::GetSequenceExecutionProtocol(
    const ProtocolID& id) {
    return singleRead<test::SequenceExecutionProtocol>(
        e, [&](sql::Session& s) { return oneProtocol(s, id, false, &buildSequenceProtocols); });
}

std::expected<std::vector<LinkedCaseProtocol>, domain::errs::Error> protocolsSQL::GetLinkedCaseProtocols(
    const ProtocolID& sequenceProtocol, LinkedParts parts) {
    return singleRead<std::vector<LinkedCaseProtocol>>(
        e, [&](sql::Session& s) -> singleResult<std::vector<LinkedCaseProtocol>> {
            auto row = sequenceProtocolRowOf(s, sequenceProtocol);
            if (!row) return std::unexpected(row.error());
            Names names(s);
            auto linked = linkedCaseProtocols(s, names, {*row});
            if (!linked) return plain(linked);
            std::vector<LinkedCaseProtocol> out;
            auto it = linked->find(row->Id);
            if (it == linked->end()) return out;
            out.reserve(it->second.size());
            for (auto& c : it->second)
                out.push_back(LinkedCaseProtocol{.Protocol = std::move(c.protocol), .CaseDeleted = c.deleted});
            if (parts != LinkedParts::WithCases) return out;

            // The cases the protocols were recorded for, by their rows, in one read; a deleted
            // case has no versions any more and stays without.
            std::vector<std::int64_t> live;
            for (const auto& c : it->second) {
                if (!c.deleted) live.push_back(c.caseRow);
            }
            std::sort(live.begin(), live.end());
            live.erase(std::unique(live.begin(), live.end()), live.end());
            if (live.empty()) return out;
            std::vector<caseRow> caseRows;
            auto q = s.Table("test_cases");
            if (auto st = whereIn(q, "id", live).OrderBy("id").Find(caseRows); !st) return plain(st);
            auto project = names.Project(row->ProjectRowId);
            if (!project) return plain(project);
            auto cases =
                buildCases(s, *project, caseRows, "SELECT value FROM json_each(?)", sql::Values(jsonIDs(live)));
            if (!cases) return plain(cases);
            std::map<std::int64_t, const test::Case*> byRow;
            for (const auto& c : *cases) {
                if (c) byRow.emplace(c->Id, &*c);
            }
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (auto found = byRow.find(it->second[i].caseRow); found != byRow.end()) out[i].Case = *found->second;
            }
            return out;
        });
}

std::expected<std::vector<MarkedSequenceProtocol>, domain::errs::Error> protocolsSQL::ListMarkedSequenceProtocols(
    const TestID& id) {
    return toDomain(e.Read([&](sql::Session& s) { return testProtocols(s, id, false, &markedSequenceProtocols); }));
}

std::expected<std::vector<MarkedSequenceProtocol>, domain::errs::Error>
protocolsSQL::ListMarkedProjectSequenceProtocols(const ProjectID& id) {
    return toDomain(e.Read([&](sql::Session& s) { return projectProtocols(s, id, false, &markedSequenceProtocols); }));
}

std::expected<std::vector<ProjectCaseProtocol>, domain::errs::Error> protocolsSQL::ListProjectCaseProtocols(
    const ProjectID& id) {
    return toDomain(e.Read([&](sql::Session& s) -> std::expected<std::vector<ProjectCaseProtocol>, sql::Error> {
        auto project = testrows::ProjectRowID(s, id);
        if (!project) return std::unexpected(project.error());
        if (!*project) return std::vector<ProjectCaseProtocol>{};
        std::vector<caseProtocolRow> rows;
        if (auto st = s.Table(kCaseProtocols).Where("project_row_id = ?", **project).OrderBy("id").Find(rows); !st)
            return std::unexpected(st.error());
        auto gone = s.Table("test_cases").Where("project_id = ? AND deleted = 1", **project).Pluck<std::int64_t>("id");
        if (!gone) return std::unexpected(gone.error());
        const std::set<std::int64_t> deleted(gone->begin(), gone->end());
        std::vector<bool> marks;
        std::vector<std::int64_t> tests;
        marks.reserve(rows.size());
        tests.reserve(rows.size());
        for (const auto& r : rows) {
            marks.push_back(deleted.contains(r.TestCase));
            tests.push_back(r.TestCase);
        }
        Names names(s);
        if (auto st = names.KnowTests(tests, true); !st) return std::unexpected(st.error());
        auto built = buildCaseProtocols(s, names, rows);
        if (!built) return std::unexpected(built.error());
        std::vector<ProjectCaseProtocol> out;
        out.reserve(built->size());
        for (std::size_t i = 0; i < built->size(); ++i)
            out.push_back(ProjectCaseProtocol{.Protocol = std::move((*built)[i]), .CaseDeleted = marks[i]});
        return out;
    }));
}

std::expected<std::vector<test::SequenceExecutionProtocol>, domain::errs::Error>
protocolsSQL::GetSequenceExecutionProtocols(const TestID& id) {
    return toDomain(e.Read([&](sql::Session& s) { return testProtocols(s, id, false, &buildSequenceProtocols); }));
}

std::expected<std::vector<test::SequenceExecutionProtocol>, domain::errs::Error>
protocolsSQL::GetSequenceExecutionProtocolsForProject(const ProjectID& id) {
    return toDomain(e.Read([&](sql::Session& s) { return projectProtocols(s, id, false, &buildSequenceProtocols); }));
}

std::expected<std::vector<ProtocolID>, domain::errs::Error> protocolsSQL::GetTestVersionProtocols(
    const TestVersionID& id) {
    return singleRead<std::vector<ProtocolID>>(e, [&](sql::Session& s) -> singleResult<std::vector<ProtocolID>> {
        // Every protocol stored under the test's name: of the test whatever names it had before,
        // and of the deleted cases that had this name, so that no number is handed out twice.
        const bool isCase = id.IsCase();
        auto project = testrows::RequireProjectRowID(s, id);
        if (!project) return plain(project);
        auto numbers = s.Table(protocolTable(isCase))
                           .Where(isCase ? "project_row_id = ? AND test_case IN "
                                           "(SELECT id FROM test_cases WHERE project_id = ? AND name = ?)"
                                         : "project_row_id = ? AND test_sequence IN "
                                           "(SELECT id FROM test_sequences WHERE project_id = ? AND name = ?)",
                                  *project, *project, id.Test())
                           .OrderBy("id")
                           .Pluck<std::int32_t>("protocol_nr");
        if (!numbers) return std::unexpected(readFailure{numbers.error(), true});
        std::vector<ProtocolID> out;
        out.reserve(numbers->size());
        for (std::int32_t nr : *numbers) out.emplace_back(id, nr);
        return out;
    });
}

// ---------------------------------------------------------------------------------------------
// Page reads

namespace {

// The fields a latest protocol carries (case or sequence), with its test's name.
struct latestRow {
    std::int64_t Id = 0;
    std::int32_t ProtocolNr = 0;
    std::int32_t TestVersion = 0;
    std::string TestName;
    std::string Tester;
    bool IsAnonymous = false;
    std::string SUTVersion;
    std::string SUTVariant;
    platform::timeutil::Time ExecutionDate;
    std::string Result;
    std::string Comment;
    std::int64_t OtherNeededTime = 0;
    static sql::Mapping<latestRow> SqlMapping() {
        using R = latestRow;
        return sql::Mapping<R>("test_case_protocols")
            .Field("Id", &R::Id)
            .Field("ProtocolNr", &R::ProtocolNr)
            .Field("TestVersion", &R::TestVersion)
            .Field("TestName", &R::TestName)
            .Field("Tester", &R::Tester)
            .Field("IsAnonymous", &R::IsAnonymous)
            .Field("SUTVersion", &R::SUTVersion)
            .Field("SUTVariant", &R::SUTVariant)
            .Field("ExecutionDate", &R::ExecutionDate)
            .Field("Result", &R::Result)
            .Field("Comment", &R::Comment)
            .Field("OtherNeededTime", &R::OtherNeededTime);
    }
};

// Per test, SUT version and variant the protocol with the latest date, the first saved among
// equal ones; a protocol without a date (NULL) or dated before year 1 never counts, as the
// dashboard reads dates. The latest-protocol tables hold that one row per cell (triggers keep
// them with every change of the protocols), so the read is one row per cell, in saving order.
// The protocols of deleted cases do not count: a case made again under the name starts its own
// history.
// What both reads of the latest protocols share: the latest table joined to the protocols and
// their tests (a deleted case left out), in the order the protocols were saved.
std::string latestFrom(bool isCase) {
    const std::string test = isCase ? "test_case" : "test_sequence";
    const std::string tests = isCase ? "test_cases" : "test_sequences";
    return " FROM " + test + "_latest_protocols l JOIN " + protocolTable(isCase) + " p ON p.id = l.protocol JOIN " +
           tests + " t ON t.id = p." + test + " WHERE l.project_row_id = ?" + (isCase ? " AND t.deleted = 0" : "") +
           " ORDER BY l.protocol";
}

std::string latestQuery(bool isCase) {
    const std::string comment = isCase ? "p.comment" : "'' AS comment";
    return "SELECT p.id, p.protocol_nr, p.test_version, t.name AS test_name, p.tester, p.is_anonymous, "
           "p.sut_version, p.sut_variant, p.execution_date, p.result, " +
           comment + ", p.other_needed_time" + latestFrom(isCase);
}

template <class Protocol>
std::expected<std::vector<Protocol>, sql::Error> latestProtocols(sql::Session& s, const ProjectID& id, bool isCase) {
    auto project = testrows::ProjectRowID(s, id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::vector<Protocol>{};
    std::vector<latestRow> rows;
    if (auto st = s.Select(rows, latestQuery(isCase), **project); !st) return std::unexpected(st.error());
    std::vector<Protocol> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        auto result = readResult(r.Result);
        if (!result) return std::unexpected(result.error());
        Protocol p;
        p.TestVersion = TestVersionID(TestID(id, r.TestName, isCase), r.TestVersion);
        p.ProtocolNr = r.ProtocolNr;
        p.Result = *result;
        p.SUTVersion = std::move(r.SUTVersion);
        p.SUTVariant = std::move(r.SUTVariant);
        p.ExecutionDate = r.ExecutionDate;
        p.UserName = std::move(r.Tester);
        p.IsAnonymous = r.IsAnonymous;
        p.OtherNeededTime = Duration(r.OtherNeededTime);
        if constexpr (std::is_same_v<Protocol, test::CaseExecutionProtocol>) p.Comment = std::move(r.Comment);
        out.push_back(std::move(p));
    }
    return out;
}

// What a cell reads of its latest protocol.
struct latestCellRow {
    std::string TestName;
    std::int32_t ProtocolNr = 0;
    std::string Result;
    std::string SUTVersion;
    std::string SUTVariant;
    platform::timeutil::Time ExecutionDate;
    static sql::Mapping<latestCellRow> SqlMapping() {
        using R = latestCellRow;
        return sql::Mapping<R>("test_case_protocols")
            .Field("TestName", &R::TestName)
            .Field("ProtocolNr", &R::ProtocolNr)
            .Field("Result", &R::Result)
            .Field("SUTVersion", &R::SUTVersion)
            .Field("SUTVariant", &R::SUTVariant)
            .Field("ExecutionDate", &R::ExecutionDate);
    }
};

// The rows of latestQuery, with only the columns of a cell.
std::string latestCellQuery(bool isCase) {
    return "SELECT t.name AS test_name, p.protocol_nr, p.result, p.sut_version, p.sut_variant, p.execution_date" +
           latestFrom(isCase);
}

std::expected<std::vector<LatestCell>, sql::Error> latestCells(sql::Session& s, const ProjectID& id, bool isCase) {
    auto project = testrows::ProjectRowID(s, id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::vector<LatestCell>{};
    std::vector<latestCellRow> rows;
    if (auto st = s.Select(rows, latestCellQuery(isCase), **project); !st) return std::unexpected(st.error());
    std::vector<LatestCell> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        auto result = readResult(r.Result);
        if (!result) return std::unexpected(result.error());
        out.push_back(LatestCell{.TestName = std::move(r.TestName),
                                 .ProtocolNr = r.ProtocolNr,
                                 .Result = *result,
                                 .SUTVersion = std::move(r.SUTVersion),
                                 .SUTVariant = std::move(r.SUTVariant),
                                 .ExecutionDate = r.ExecutionDate});
    }
    return out;
}

}  // namespace

std::expected<std::vector<LatestCell>, domain::errs::Error> protocolsSQL::LatestCaseCells(const ProjectID& id) {
    return cells_.GetFound(
        e, ProjectKey(id, 1),
        [&] { return toDomain(e.Read([&](sql::Session& s) { return latestCells(s, id, true); })); }, CellWeight);
}

std::expected<std::vector<LatestCell>, domain::errs::Error> protocolsSQL::LatestSequenceCells(const ProjectID& id) {
    return cells_.GetFound(
        e, ProjectKey(id, 0),
        [&] { return toDomain(e.Read([&](sql::Session& s) { return latestCells(s, id, false); })); }, CellWeight);
}

std::expected<std::vector<test::CaseExecutionProtocol>, domain::errs::Error> protocolsSQL::LatestCaseProtocols(
    const ProjectID& id) {
    return toDomain(e.Read([&](sql::Session& s) { return latestProtocols<test::CaseExecutionProtocol>(s, id, true); }));
}

std::expected<std::vector<test::SequenceExecutionProtocol>, domain::errs::Error> protocolsSQL::LatestSequenceProtocols(
    const ProjectID& id) {
    return toDomain(
        e.Read([&](sql::Session& s) { return latestProtocols<test::SequenceExecutionProtocol>(s, id, false); }));
}

std::expected<test::CaseExecutionProtocol, domain::errs::Error> protocolsSQL::GetCaseProtocolByNumber(
    const test::Case& c, int protocolNr) {
    auto read = [&] {
        return singleRead<test::CaseExecutionProtocol>(
            e, [&](sql::Session& s) -> singleResult<test::CaseExecutionProtocol> {
                std::vector<caseProtocolRow> rows;
                auto st = s.Table(kCaseProtocols)
                              .Where("project_row_id = ? AND test_case = ? AND protocol_nr = ?", c.ProjectID, c.Id,
                                     protocolNr)
                              .OrderBy("id")
                              .Limit(1)
                              .Find(rows);
                if (!st) return std::unexpected(readFailure{st.error(), true});
                if (rows.empty()) {
                    return std::unexpected(
                        readFailure{sql::Error(fmt::format("no case protocol with number {} for test case {}",
                                                           protocolNr, QuoteName(c.Name))),
                                    false});
                }
                Names names(s);
                names.Know(c.Id, true, c.Name, c.ProjectID, c.Project);
                auto built = buildCaseProtocols(s, names, rows);
                if (!built) return plain(built);
                return std::move(built->front());
            });
    };
    auto weigh = [](const test::CaseExecutionProtocol& p) {
        std::size_t bytes = p.Comment.size() + p.UserName.size();
        for (const auto& step : p.StepProtocols) bytes += step.ObservedBehavior.size() + step.Comment.size();
        for (const auto& pre : p.PreconditionResults) bytes += pre.Precondition.Content.size() + pre.Result.size();
        return Weight(1 + p.StepProtocols.size() + p.PreconditionResults.size(), bytes);
    };
    auto got = protocols_.GetFound(e, fmt::format("{}:{}:{}", c.ProjectID, c.Id, protocolNr), read, weigh);
    // The protocol names its case as the caller knows it.
    if (got) got->TestVersion = domain::id::TestVersionID(c.ID(), got->TestVersion.TestVersion());
    return got;
}

std::shared_ptr<Protocols> GetProtocolStore() { return std::make_shared<protocolsSQL>(engine); }

}  // namespace qrv::store
