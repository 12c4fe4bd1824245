// The dashboard matrices of a project: for every variant of its SUT versions, every test case
// (and, in a second matrix, every test sequence) and every SUT version, the result of the latest
// protocol executed against that SUT version and variant, or NotApplicable where the test does
// not apply there. Built afresh for each request; nothing is kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace qrv::domain::dashboard {

namespace json = qrv::platform::json;
namespace timeutil = qrv::platform::timeutil;

// All stored protocols of each test (of every version), by the test's id.
using CaseProtocolMap = std::map<id::TestID, std::vector<test::CaseExecutionProtocol>>;
using SequenceProtocolMap = std::map<id::TestID, std::vector<test::SequenceExecutionProtocol>>;

// The single variant of a project that has none.
inline constexpr std::string_view NoVariants = "No Variants";

// One row of the case matrix. Protocols has one entry per cell that is not NotApplicable (the
// latest protocol of the cell, or an empty record), so it is shorter than Results whenever a
// cell does not apply.
struct CaseResult {
    std::shared_ptr<test::Case> TestCase;
    json::List<test::Result> Results;
    json::List<test::CaseExecutionProtocol> Protocols;
};

struct DashboardElement {
    json::List<std::shared_ptr<project::Version>> Versions;
    project::Variant Variant;
    json::List<CaseResult> Results;  // one per case, in the order of the dashboard's cases
};

struct Dashboard {
    std::shared_ptr<project::Project> Project;
    json::List<std::shared_ptr<test::Case>> Cases;
    json::List<std::shared_ptr<project::Version>> Versions;  // the project's, sorted by name
    json::List<project::Variant> Variants;                   // distinct names, sorted
    CaseProtocolMap ProtocolMap;
    json::List<DashboardElement> DashboardElements;  // one per variant, in the same order
};

struct SequenceResult {
    std::shared_ptr<test::Sequence> TestSequence;
    json::List<test::Result> Results;
    json::List<test::SequenceExecutionProtocol> Protocols;
};

struct DashboardElement_Sequences {
    json::List<std::shared_ptr<project::Version>> Versions;
    project::Variant Variant;
    json::List<SequenceResult> Results;
};

struct Dashboard_Sequences {
    std::shared_ptr<project::Project> Project;
    json::List<std::shared_ptr<test::Sequence>> Sequences;
    json::List<std::shared_ptr<project::Version>> Versions;
    json::List<project::Variant> Variants;
    SequenceProtocolMap ProtocolMap;
    json::List<DashboardElement_Sequences> DashboardElements;
};

// A matrix as the page prints it, without copies of its protocols: per variant, test and SUT
// version the cell's result and which of the protocols given fills it.
struct Cell {
    test::Result Result = test::NotApplicable;
    std::int32_t Protocol = -1;  // the index among the protocols given; -1: none
};

struct Matrix {
    json::List<std::shared_ptr<project::Version>> Versions;  // the project's, sorted by name
    json::List<project::Variant> Variants;                   // distinct names, sorted
    std::size_t Tests = 0;
    std::vector<Cell> Cells;  // variant by variant, in it test by test, in a row version by version

    const Cell* Row(std::size_t variant, std::size_t test) const {
        return Cells.data() + (variant * Tests + test) * Versions.size();
    }
};

// The matrix of the tests as NewDashboard decides it: `listed` holds each test's listed SUT
// versions (nullptr for a test without versions, which applies nowhere), `testOf` the test
// (index into `listed`) of each protocol or -1 for one of no test shown. Among one test's
// protocols their order decides between equal dates.
Matrix NewMatrix(const project::Project* proj, const std::vector<const test::SUTVersions*>& listed,
                 const std::vector<test::CaseExecutionProtocol>& protocols, const std::vector<std::int32_t>& testOf);
Matrix NewMatrix(const project::Project* proj, const std::vector<const test::SUTVersions*>& listed,
                 const std::vector<test::SequenceExecutionProtocol>& protocols,
                 const std::vector<std::int32_t>& testOf);

// The case matrix of the project. The protocol map is kept in the result (pass it by move to
// avoid a copy). A case applies to a SUT version and variant as its newest version lists them; a
// case without versions applies nowhere. A null project gives the matrix of an empty project.
Dashboard NewDashboard(std::shared_ptr<project::Project> proj, std::vector<std::shared_ptr<test::Case>> cases,
                       CaseProtocolMap protocolMap);

// The sequence matrix: a sequence applies as the SequenceInfo of its newest version lists the
// SUT versions and variants (only where all of its cases apply).
Dashboard_Sequences NewDashboard_Sequences(std::shared_ptr<project::Project> proj,
                                           std::vector<std::shared_ptr<test::Sequence>> sequences,
                                           SequenceProtocolMap protocolMap);

// The steps the two constructors are made of, for a single element, row or cell. The
// constructors themselves index the protocols of a test once and fill all its cells from that
// index instead of calling these per cell.
DashboardElement NewDashboardElement(const std::vector<std::shared_ptr<test::Case>>& cases,
                                     const std::vector<std::shared_ptr<project::Version>>& versions,
                                     std::string_view variant, const CaseProtocolMap& protocolMap);
DashboardElement_Sequences NewDashboardElement_Sequences(const std::vector<std::shared_ptr<test::Sequence>>& sequences,
                                                         const std::vector<std::shared_ptr<project::Version>>& versions,
                                                         std::string_view variant,
                                                         const SequenceProtocolMap& protocolMap);
json::List<CaseResult> GetResults(const std::vector<std::shared_ptr<test::Case>>& cases,
                                  const CaseProtocolMap& protocolMap,
                                  const std::vector<std::shared_ptr<project::Version>>& versions,
                                  std::string_view variant);
json::List<SequenceResult> GetResults_Sequences(const std::vector<std::shared_ptr<test::Sequence>>& sequences,
                                                const SequenceProtocolMap& protocolMap,
                                                const std::vector<std::shared_ptr<project::Version>>& versions,
                                                std::string_view variant);
CaseResult GetCaseResultForVariant(const std::shared_ptr<test::Case>& testCase,
                                   const std::vector<test::CaseExecutionProtocol>& protocols,
                                   const std::vector<std::shared_ptr<project::Version>>& versions,
                                   std::string_view variant);
SequenceResult GetCaseResultForVariant_Sequences(const std::shared_ptr<test::Sequence>& testSequence,
                                                 const std::vector<test::SequenceExecutionProtocol>& protocols,
                                                 const std::vector<std::shared_ptr<project::Version>>& versions,
                                                 std::string_view variant);
// The cell of a project SUT version and a variant name: counts only where the project's version
// lists the variant; among the protocols of that version and variant the one with the strictly
// latest execution date wins (the first in list order among equal dates; the zero time never
// counts). NotAssessed, or an empty record, when none counts.
test::Result getLatestResult(const std::vector<test::CaseExecutionProtocol>& protocols, const project::Version& version,
                             std::string_view variant);
test::Result getLatestResult_Sequences(const std::vector<test::SequenceExecutionProtocol>& protocols,
                                       const project::Version& version, std::string_view variant);
test::CaseExecutionProtocol getLatestTestCaseProtocolForVersion(
    const std::vector<test::CaseExecutionProtocol>& protocols, const project::Version& version,
    std::string_view variant);
test::SequenceExecutionProtocol getLatestTestSequenceProtocolForVersion(
    const std::vector<test::SequenceExecutionProtocol>& protocols, const project::Version& version,
    std::string_view variant);

// The distinct variant names of the project's SUT versions, sorted; "No Variants" when there is
// none.
json::List<project::Variant> getAllVariantsOfProject(const project::Project* proj);
void sortVersions(std::vector<std::shared_ptr<project::Version>>& versions);
void sortVariants(std::vector<project::Variant>& variants);
void sortDashboardElements(std::vector<DashboardElement>& elements);
void sortDashboardElements_Sequences(std::vector<DashboardElement_Sequences>& elements);

// JSON forms of the rows and elements (fields in order; references written as the records
// they point to). The dashboards themselves have none: their protocol maps are keyed by test
// identifiers, which have no text form to serve as a JSON key.
void WriteJSON(json::Writer& w, const CaseResult& v);
void WriteJSON(json::Writer& w, const DashboardElement& v);
void WriteJSON(json::Writer& w, const SequenceResult& v);
void WriteJSON(json::Writer& w, const DashboardElement_Sequences& v);

}  // namespace qrv::domain::dashboard
