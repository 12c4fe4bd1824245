// The SQL side of the protocol store, for the store package and its tests only: the store
// class over the engine, its row records and the look-ups other stores run on their sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/sql/sql.h"
#include "platform/timeutil/timeutil.h"
#include "store/engine.h"
#include "store/pagecache.h"
#include "store/protocols.h"
#include "store/sqltime.h"

namespace qrv::store {

// A row of "test_case_protocols".
struct caseProtocolRow {
    std::int64_t Id = 0;
    std::int32_t ProtocolNr = 0;
    std::int64_t TestCase = 0;     // row id in "test_cases"
    std::int32_t TestVersion = 0;  // version number
    // Row id of the sequence protocol it was recorded in, 0 for none, -1 when that one was deleted
    // (with its sequence): never 0 again, so never linked to another.
    std::int64_t TestSequence = 0;
    std::int64_t ProjectRowId = 0;
    std::string Tester;
    bool IsAnonymous = false;
    std::string SUTVersion;
    std::string SUTVariant;
    platform::timeutil::Time ExecutionDate;
    std::string Result;  // the result's name
    std::string Comment;
    std::int64_t OtherNeededTime = 0;  // nanoseconds
    static sql::Mapping<caseProtocolRow> SqlMapping();
};

// A row of "test_case_step_protocols"; the order of a protocol's rows is the order of its steps.
struct stepProtocolRow {
    std::int64_t Id = 0;
    std::int64_t TestCase = 0;      // row id of the case protocol
    std::int32_t CaseProtocol = 0;  // that protocol's number
    std::int64_t NeededTime = 0;    // nanoseconds
    std::string ObservedBehavior;
    std::string Result;
    std::string Comment;
    std::int8_t Visited = 0;
    static sql::Mapping<stepProtocolRow> SqlMapping();
};

// A row of "test_case_protocols_precondition_results" or
// "test_sequence_protocols_precondition_results".
struct preconditionResultRow {
    std::int64_t Id = 0;
    std::int64_t ProtocolId = 0;      // row id of the case or sequence protocol
    std::int64_t PreconditionId = 0;  // row id of the case or sequence version's precondition
    std::string PreconditionResult;
    static sql::Mapping<preconditionResultRow> SqlMapping();
};

// A row of "test_sequence_protocols".
struct sequenceProtocolRow {
    std::int64_t Id = 0;
    std::int32_t ProtocolNr = 0;
    std::int64_t TestSequence = 0;  // row id in "test_sequences"
    std::int32_t TestVersion = 0;
    std::int64_t ProjectRowId = 0;
    std::string Result;
    std::string Tester;
    bool IsAnonymous = false;
    std::string SUTVersion;
    std::string SUTVariant;
    platform::timeutil::Time ExecutionDate;
    std::int64_t OtherNeededTime = 0;
    static sql::Mapping<sequenceProtocolRow> SqlMapping();
};

class protocolsSQL : public Protocols {
public:
    explicit protocolsSQL(sql::Engine e) : e(std::move(e)) {}

    domain::errs::Status AddCaseProtocol(const domain::test::CaseExecutionProtocol& protocol,
                                         const domain::test::CaseVersion& version) override;
    domain::errs::Status AddSequenceProtocol(const domain::test::SequenceExecutionProtocol& protocol,
                                             const domain::test::SequenceVersion& version) override;
    std::expected<RunSaved, domain::errs::Error> AddCaseProtocolOfRun(
        std::int64_t caseRow, const domain::test::CaseExecutionProtocol& protocol, const RunMark& run) override;
    std::expected<SequenceRunSaved, domain::errs::Error> AddSequenceProtocolOfRun(
        std::int64_t sequenceRow, const domain::test::SequenceExecutionProtocol& protocol,
        const std::vector<std::int64_t>& caseRows, const std::vector<std::int64_t>& caseProtocolRows,
        const std::string& runToken, const domain::test::CaseExecutionProtocol* lastCase) override;
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, domain::errs::Error> GetCaseExecutionProtocolsByRow(
        const std::vector<std::int64_t>& rows) override;
    std::expected<domain::test::CaseExecutionProtocol, domain::errs::Error> GetCaseExecutionProtocol(
        const domain::id::ProtocolID& id) override;
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, domain::errs::Error> GetCaseExecutionProtocols(
        const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, domain::errs::Error>
    GetCaseExecutionProtocolsForProject(const domain::id::ProjectID& id) override;
    std::expected<domain::test::SequenceExecutionProtocol, domain::errs::Error> GetSequenceExecutionProtocol(
        const domain::id::ProtocolID& id) override;
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, domain::errs::Error>
    GetSequenceExecutionProtocols(const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, domain::errs::Error>
    GetSequenceExecutionProtocolsForProject(const domain::id::ProjectID& id) override;
    std::expected<std::vector<domain::id::ProtocolID>, domain::errs::Error> GetTestVersionProtocols(
        const domain::id::TestVersionID& id) override;

    std::expected<std::vector<domain::test::CaseExecutionProtocol>, domain::errs::Error> LatestCaseProtocols(
        const domain::id::ProjectID& project) override;
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, domain::errs::Error> LatestSequenceProtocols(
        const domain::id::ProjectID& project) override;
    std::expected<std::vector<LatestCell>, domain::errs::Error> LatestCaseCells(
        const domain::id::ProjectID& project) override;
    std::expected<std::vector<LatestCell>, domain::errs::Error> LatestSequenceCells(
        const domain::id::ProjectID& project) override;
    std::expected<domain::test::CaseExecutionProtocol, domain::errs::Error> GetCaseProtocolByNumber(
        const domain::test::Case& outlined, int protocolNr) override;
    std::expected<std::vector<ProjectCaseProtocol>, domain::errs::Error> ListProjectCaseProtocols(
        const domain::id::ProjectID& id) override;
    std::expected<std::vector<LinkedCaseProtocol>, domain::errs::Error> GetLinkedCaseProtocols(
        const domain::id::ProtocolID& sequenceProtocol, LinkedParts parts = LinkedParts::Protocols) override;
    std::expected<std::vector<MarkedSequenceProtocol>, domain::errs::Error> ListMarkedSequenceProtocols(
        const domain::id::TestID& id) override;
    std::expected<std::vector<MarkedSequenceProtocol>, domain::errs::Error> ListMarkedProjectSequenceProtocols(
        const domain::id::ProjectID& id) override;

private:
    sql::Engine e;
    // The dashboard cells of a project, of its cases (kind 1) and its sequences (kind 0).
    ReadCache<std::vector<LatestCell>> cells_{kCellCacheBudget};
    // The case protocols of protocol pages, by project and case row and number.
    ReadCache<domain::test::CaseExecutionProtocol> protocols_{kProtocolCacheBudget};
};

}  // namespace qrv::store
