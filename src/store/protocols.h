// The protocol store: execution protocols of test cases (with their step protocols and
// precondition results) and of test sequences (with their precondition results and the case
// protocols recorded during them), saved whole and read back one by one, per test and per
// project, and the protocol ids of a test on which the protocol numbering rests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/errs/errs.h"
#include "domain/id/id.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "platform/timeutil/timeutil.h"
#include "store/ports.h"

namespace qrv::store {

// Protocols are only ever added; the one change to a stored case protocol is its link to the
// sequence protocol it was recorded in. Every operation is one transaction of its own.
class Protocols : public domain::test::ProtocolLister,
                  public CaseProtocolLister,
                  public SequenceProtocolLister,
                  public CaseProtocolStore,
                  public SequenceProtocolStore,
                  public CaseProtocolAdder,
                  public SequenceProtocolAdder,
                  public CaseProtocolsByRow,
                  public LatestProtocolLister,
                  public CaseProtocolByNumber,
                  public ProjectCaseProtocolLister,
                  public LinkedCaseProtocolReader {
public:
    ~Protocols() override = default;

    // Saves the case protocol under the test case named by its TestVersion, with one row per
    // step protocol (in order) and per precondition result. A missing owner, project or test case
    // fails ("no owner with name %#v", "no project with name %#v", "no test case with name %#v")
    // and stores nothing; so does a result outside the five names, which could not be read back.
    // The version is not used.
    domain::errs::Status AddCaseProtocol(const domain::test::CaseExecutionProtocol& protocol,
                                         const domain::test::CaseVersion& version) override = 0;
    // Saves the sequence protocol under its test sequence ("no test sequence with name %#v" when
    // missing, nothing stored) with its precondition results, and links to it the stored case
    // protocols listed in CaseExecutionProtocols (those of the sequence's project), all in one
    // transaction. The linking stops, without an error, at the first listed case protocol whose
    // test case is not found. A listed case protocol that is linked to a sequence protocol
    // already, or listed twice, refuses the whole save with the 400 "Invalid sequence protocol"
    // answer: a stored case protocol is never moved to another sequence protocol. The version
    // is not used.
    domain::errs::Status AddSequenceProtocol(const domain::test::SequenceExecutionProtocol& protocol,
                                             const domain::test::SequenceVersion& version) override = 0;

    // The case protocol of the id's test case, version and number, recorded on its own or in a
    // sequence. A missing test case or protocol is an error, never an empty protocol.
    std::expected<domain::test::CaseExecutionProtocol, domain::errs::Error> GetCaseExecutionProtocol(
        const domain::id::ProtocolID& id) override = 0;
    // Every case protocol of the test case, of every version, also those recorded in sequences,
    // in the order saved. A missing test case gives none; a missing owner or project fails.
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, domain::errs::Error> GetCaseExecutionProtocols(
        const domain::id::TestID& id) override = 0;
    // Every case protocol of the project, in the order saved. A missing project gives none; a
    // missing owner fails.
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, domain::errs::Error>
    GetCaseExecutionProtocolsForProject(const domain::id::ProjectID& id) override = 0;
    // The sequence protocol of the id's test sequence, version and number, with the ids of its
    // case protocols in the order saved. A missing sequence or protocol is an error.
    std::expected<domain::test::SequenceExecutionProtocol, domain::errs::Error> GetSequenceExecutionProtocol(
        const domain::id::ProtocolID& id) override = 0;
    // As the case lists, for sequence protocols.
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, domain::errs::Error>
    GetSequenceExecutionProtocols(const domain::id::TestID& id) override = 0;
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, domain::errs::Error>
    GetSequenceExecutionProtocolsForProject(const domain::id::ProjectID& id) override = 0;
    // One id per stored protocol under the test's name (every version, the protocols of deleted
    // cases of that name too; case or sequence protocols by the id's kind), each carrying the
    // asked TestVersionID and the protocol's number, in the order saved. A name without
    // protocols gives none; a missing owner or project fails.
    std::expected<std::vector<domain::id::ProtocolID>, domain::errs::Error> GetTestVersionProtocols(
        const domain::id::TestVersionID& id) override = 0;
};

}  // namespace qrv::store
