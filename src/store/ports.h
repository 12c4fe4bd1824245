// The narrow store interfaces: each names only the operations that one kind of caller (a handler,
// a loader, the file routes) uses, with the signatures of the store that meets it. The stores
// inherit the interfaces they meet, so the route table hands a store to a handler as exactly
// the interfaces the handler calls, and the tests hand over the fakes of store/fakes the same way.
// Header-only: its own target (qrv_store_ports), which the handler packages link.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/comment/comment.h"
#include "domain/errs/errs.h"
#include "domain/group/group.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/system/system.h"
#include "domain/task/task.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "store/reads.h"

namespace qrv::store {

using Error = domain::errs::Error;
using Status = domain::errs::Status;

// ---- test cases (met by the case store)
class TestCaseAdder {
public:
    virtual ~TestCaseAdder() = default;
    virtual Status Add(const domain::test::Case& c) = 0;
};
class TestCaseUpdater {
public:
    virtual ~TestCaseUpdater() = default;
    virtual Status Add(const domain::test::Case& c) = 0;
    virtual Status Delete(const domain::test::Case& c) = 0;
    virtual Status Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) = 0;
};
class TestCaseDeleter {
public:
    virtual ~TestCaseDeleter() = default;
    virtual Status Delete(const domain::test::Case& c) = 0;
};
// The case; nullopt when there is none. TestCaseGetter is the handlers' name, TestCaseStore the
// loader's: one interface under both names.
class TestCaseGetter {
public:
    virtual ~TestCaseGetter() = default;
    virtual std::expected<std::optional<domain::test::Case>, Error> Get(const domain::id::TestID& id) = 0;
};
using TestCaseStore = TestCaseGetter;
class TestCaseLister {
public:
    virtual ~TestCaseLister() = default;
    virtual std::expected<std::vector<domain::test::Case>, Error> List(const domain::id::ProjectID& id) = 0;
};

// ---- test sequences (met by the sequence store)
class TestSequenceAdder {
public:
    virtual ~TestSequenceAdder() = default;
    virtual Status Add(const domain::test::Sequence& s) = 0;
};
class TestSequenceUpdater {
public:
    virtual ~TestSequenceUpdater() = default;
    virtual Status Add(const domain::test::Sequence& s) = 0;
    virtual Status Delete(const domain::test::Sequence& s) = 0;
    virtual Status Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) = 0;
};
class TestSequenceDeleter {
public:
    virtual ~TestSequenceDeleter() = default;
    virtual Status Delete(const domain::test::Sequence& s) = 0;
};
// The sequence; nullopt when there is none. TestSequenceGetter is the handlers' name,
// TestSequenceStore the loader's: one interface under both names.
class TestSequenceGetter {
public:
    virtual ~TestSequenceGetter() = default;
    virtual std::expected<std::optional<domain::test::Sequence>, Error> Get(const domain::id::TestID& id) = 0;
    // The sequence as Get gives it, but with each listed case's newest version alone whole, the
    // older ones with their headers only, for the pages that show or run the newest versions. A
    // store that keeps no such reading gives Get's.
    virtual std::expected<std::optional<domain::test::Sequence>, Error> GetShown(const domain::id::TestID& id) {
        return Get(id);
    }
};
using TestSequenceStore = TestSequenceGetter;
class TestSequenceLister {
public:
    virtual ~TestSequenceLister() = default;
    virtual std::expected<std::vector<domain::test::Sequence>, Error> List(const domain::id::ProjectID& id) = 0;
};

// The name a test row of the project holds now (a case row only while not deleted); nullopt when
// the project holds no such row. A run's form state names the row it began on, which a rename
// during the run leaves as it is (met by the case store and by the sequence store).
class TestRowNamer {
public:
    virtual ~TestRowNamer() = default;
    virtual std::expected<std::optional<std::string>, Error> NameOfRow(const domain::id::ProjectID& project,
                                                                       std::int64_t row) = 0;
};

// ---- comments (met by the comment store)

// The test a comment operation is about: a test case or a test sequence, borrowed for the
// call. A default value names no test and is refused.
class TestObject {
public:
    TestObject() = default;
    TestObject(const domain::test::Case& c) : case_(&c) {}
    TestObject(const domain::test::Sequence& s) : sequence_(&s) {}

    const domain::test::Case* Case() const { return case_; }
    const domain::test::Sequence* Sequence() const { return sequence_; }

private:
    const domain::test::Case* case_ = nullptr;
    const domain::test::Sequence* sequence_ = nullptr;
};

// Whom comments are read for: the signed-in user of the request (none when anonymous), who
// becomes each comment's Requester, and the project whose roles the authors get (none for no
// roles). The request pipeline fills it from its own record of the request.
struct CommentReader {
    std::shared_ptr<domain::user::User> User;
    const domain::project::Project* Project = nullptr;
};

class CommentAdder {
public:
    virtual ~CommentAdder() = default;
    // Stores the comment by the user on the test and writes its id and times into the record.
    virtual Status InsertComment(domain::comment::Comment& comment, TestObject test,
                                 const domain::user::User& user) = 0;
};
// A comment read by its id and changed (the comment edit).
class CommentChanger {
public:
    virtual ~CommentChanger() = default;
    // The live comment with that id on a live test of the project, with its author; no such
    // comment (also one of another project, and any for no project) gives a comment that carries
    // only the asked id.
    virtual std::expected<domain::comment::Comment, Error> GetComment(std::int64_t commentId,
                                                                      const domain::project::Project* project) = 0;
    virtual Status UpdateComment(domain::comment::Comment& comment) = 0;
};
// The live comments of a test, in the order of their ids (the show pages).
class TestCommentLister {
public:
    virtual ~TestCommentLister() = default;
    virtual std::expected<std::vector<domain::comment::Comment>, Error> GetCommentsForTest(
        TestObject test, const CommentReader* reader) = 0;
};

// ---- users and groups (met by the user and the group store)
class UserLister {
public:
    virtual ~UserLister() = default;
    virtual std::expected<std::vector<domain::user::User>, Error> List() = 0;
};
class UserRetriever {
public:
    virtual ~UserRetriever() = default;
    virtual std::expected<std::optional<domain::user::User>, Error> Get(const domain::id::ActorID& id) = 0;
};
// The credential check of the sign-in: the user whose name, or else whose e-mail address, is
// the identifier and whose password matches; nullopt when there is none or it does not match.
class Auth {
public:
    virtual ~Auth() = default;
    // The name of the account a sign-in with the identifier checks, found as Validate finds it;
    // nullopt when it names none.
    virtual std::expected<std::optional<std::string>, Error> Resolve(std::string_view identifier) = 0;
    virtual std::expected<std::optional<domain::user::User>, Error> Validate(std::string_view identifier,
                                                                             std::string_view password) = 0;
};
// What a registration came to: the account was made, or the name or the e-mail address was
// found taken (judged in that order) and nothing was stored.
enum class Registration { Added, NameTaken, EmailTaken };
// The registration's one operation: a new account, inserted only when no owner (user or group)
// holds its name and no user has it as e-mail address, and, for a non-empty address, no user
// has it as e-mail address or as name (a sign-in takes either); the checks and the insert are
// one write transaction, and a stored account is never changed.
class UserRegistrar {
public:
    virtual ~UserRegistrar() = default;
    virtual std::expected<Registration, Error> Register(const domain::user::PasswordUser& u) = 0;
};
class GroupAdder {
public:
    virtual ~GroupAdder() = default;
    virtual Status Add(const domain::group::Group& g) = 0;
};
class GroupLister {
public:
    virtual ~GroupLister() = default;
    virtual std::expected<std::vector<domain::group::Group>, Error> List() = 0;
};
class GroupRetriever {
public:
    virtual ~GroupRetriever() = default;
    virtual std::expected<std::optional<domain::group::Group>, Error> Get(const domain::id::ActorID& id) = 0;
};

// ---- projects (met by the project store)
class ProjectAdder {
public:
    virtual ~ProjectAdder() = default;
    virtual Status Add(const domain::project::Project& p) = 0;
};
class ProjectDeleter {
public:
    virtual ~ProjectDeleter() = default;
    virtual Status Delete(const domain::id::ProjectID& id) = 0;
};
// The project, whole; nullopt when the owner has none of that name.
class ProjectStore {
public:
    virtual ~ProjectStore() = default;
    virtual std::expected<std::optional<domain::project::Project>, Error> Get(const domain::id::ProjectID& id) = 0;
};
// Every project of one owner (user or group), of every visibility (the file routes).
class ProjectsByOwner {
public:
    virtual ~ProjectsByOwner() = default;
    virtual std::expected<std::vector<domain::project::Project>, Error> ListForOwner(
        const domain::id::ActorID& owner) = 0;
};
class ProjectLister {
public:
    using List = std::expected<std::vector<domain::project::Project>, Error>;
    virtual ~ProjectLister() = default;
    virtual List ListAll() = 0;
    virtual List ListForActor(const domain::id::ActorID& actor) = 0;
    virtual List ListForMember(const domain::id::ActorID& actor) = 0;
    virtual List ListForOwner(const domain::id::ActorID& actor) = 0;
    virtual List ListInternal() = 0;
    virtual List ListPrivate(const domain::id::ActorID& actor) = 0;
    virtual List ListPublic() = 0;
};

// ---- the system settings (met by the settings store)
class SystemSettingsEditor {
public:
    virtual ~SystemSettingsEditor() = default;
    virtual std::expected<domain::system::SystemSettings, Error> GetSystemSettings() = 0;
    virtual Status InsertSystemSettings(domain::system::SystemSettings& settings) = 0;
    virtual Status UpdateSystemSettings(const domain::system::SystemSettings& settings) = 0;
};

// ---- task lists (met by the task store)
class TaskListAdder {
public:
    virtual ~TaskListAdder() = default;
    virtual Status Add(const domain::task::List& list) = 0;
};
class TaskListGetter {
public:
    virtual ~TaskListGetter() = default;
    // The user's list (no items when none is stored); nullopt when no user has that name.
    virtual std::expected<std::optional<domain::task::List>, Error> Get(std::string_view username) = 0;
};

// ---- protocols (met by the protocol store; domain::test::ProtocolLister and CaseProtocolGetter
// are met by it too)
class CaseProtocolLister {
public:
    virtual ~CaseProtocolLister() = default;
    virtual std::expected<domain::test::CaseExecutionProtocol, Error> GetCaseExecutionProtocol(
        const domain::id::ProtocolID& id) = 0;
    virtual std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocols(
        const domain::id::TestID& id) = 0;
    virtual std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocolsForProject(
        const domain::id::ProjectID& id) = 0;
};
// The project's case protocols in the order of saving, each marked when its test case was
// deleted: a case made again under that name starts its own history, so such a protocol is
// none of its protocols and no page of it opens the protocol (met by the protocol store).
struct ProjectCaseProtocol {
    domain::test::CaseExecutionProtocol Protocol;
    bool CaseDeleted = false;
};
class ProjectCaseProtocolLister {
public:
    virtual ~ProjectCaseProtocolLister() = default;
    virtual std::expected<std::vector<ProjectCaseProtocol>, Error> ListProjectCaseProtocols(
        const domain::id::ProjectID& id) = 0;
};
// The case protocols recorded in one sequence protocol, found by their stored link to it and
// never by name (a case renamed, or deleted and made again under its name, changes nothing of
// what the sequence protocol lists), in the order saved, each marked when its test case was
// deleted. With LinkedParts::WithCases each protocol of a case that is not deleted comes with
// that case, whole as Get gives it, read by its row; a deleted case's versions went with it, so
// its protocols come without one (met by the protocol store).
struct LinkedCaseProtocol {
    domain::test::CaseExecutionProtocol Protocol;
    bool CaseDeleted = false;
    std::optional<domain::test::Case> Case;
};
enum class LinkedParts { Protocols, WithCases };
// A sequence protocol with the marks of the case protocols it lists: position by position of
// its CaseExecutionProtocols, whether that protocol's test case was deleted.
struct MarkedSequenceProtocol {
    domain::test::SequenceExecutionProtocol Protocol;
    std::vector<bool> CaseDeleted;
};
class LinkedCaseProtocolReader {
public:
    virtual ~LinkedCaseProtocolReader() = default;
    // Those of the sequence protocol of the id; a missing sequence or protocol is an error, as
    // for GetSequenceExecutionProtocol.
    virtual std::expected<std::vector<LinkedCaseProtocol>, Error> GetLinkedCaseProtocols(
        const domain::id::ProtocolID& sequenceProtocol, LinkedParts parts = LinkedParts::Protocols) = 0;
    // The sequence protocols of the test (as GetSequenceExecutionProtocols) or of the project (as
    // GetSequenceExecutionProtocolsForProject), with their marks.
    virtual std::expected<std::vector<MarkedSequenceProtocol>, Error> ListMarkedSequenceProtocols(
        const domain::id::TestID& id) = 0;
    virtual std::expected<std::vector<MarkedSequenceProtocol>, Error> ListMarkedProjectSequenceProtocols(
        const domain::id::ProjectID& id) = 0;
};
class SequenceProtocolLister {
public:
    virtual ~SequenceProtocolLister() = default;
    virtual std::expected<domain::test::SequenceExecutionProtocol, Error> GetSequenceExecutionProtocol(
        const domain::id::ProtocolID& id) = 0;
    virtual std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocols(
        const domain::id::TestID& id) = 0;
    virtual std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error>
    GetSequenceExecutionProtocolsForProject(const domain::id::ProjectID& id) = 0;
};
// All protocols of one test, of every version (the protocol loaders).
class CaseProtocolStore {
public:
    virtual ~CaseProtocolStore() = default;
    virtual std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocols(
        const domain::id::TestID& id) = 0;
};
class SequenceProtocolStore {
public:
    virtual ~SequenceProtocolStore() = default;
    virtual std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocols(
        const domain::id::TestID& id) = 0;
};
// The case protocols a sequence run saved, read by their rows in one read whatever the length
// of the list (the sequence execution).
class CaseProtocolsByRow {
public:
    virtual ~CaseProtocolsByRow() = default;
    // The case protocols of these rows, in the order of the list, each naming its case as it is
    // named now (a run's case protocols, whatever happened to the names since). A row that is
    // not stored is the 400 "Invalid sequence protocol" answer.
    virtual std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocolsByRow(
        const std::vector<std::int64_t>& rows) = 0;
};
// A run as the server issued it: the token its start page drew, and the position of a protocol
// in the run (0: a case run on its own; k: the k-th case of a sequence run).
struct RunMark {
    std::string token;
    std::int64_t position = 0;
};
// What the save of a run stored: the protocol's row, number and result; again when the run had
// stored it before (a save sent again), so that nothing more was stored.
struct RunSaved {
    std::int64_t row = 0;
    std::int32_t number = 0;
    domain::test::Result result = domain::test::NotAssessed;
    bool again = false;
};
// The sequence protocol a sequence run's save stored, and the rows of all its case protocols in
// the order of its cases.
struct SequenceRunSaved {
    RunSaved sequence;
    std::vector<std::int64_t> caseProtocolRows;
};
// Saving finished protocols (the executions).
class CaseProtocolAdder {
public:
    virtual ~CaseProtocolAdder() = default;
    virtual Status AddCaseProtocol(const domain::test::CaseExecutionProtocol& protocol,
                                   const domain::test::CaseVersion& version) = 0;
    // The protocol of a run, stored into exactly the case row the run began on, in the version
    // the protocol names, under the run's mark; numbered in the same write transaction, from the
    // protocols stored under the row's name at that moment (the protocol's own number is not
    // used). A case row that is gone or deleted is refused with the 409 of DeletedDuringRun, one
    // of another project than the protocol's or without that version with 400, a mark without
    // a token with 400; nothing is stored then. When the run stored a protocol at that position
    // before (the save sent again), nothing more is stored and that one is given, with again.
    virtual std::expected<RunSaved, Error> AddCaseProtocolOfRun(std::int64_t caseRow,
                                                                const domain::test::CaseExecutionProtocol& protocol,
                                                                const RunMark& run) = 0;
};
class SequenceProtocolAdder {
public:
    virtual ~SequenceProtocolAdder() = default;
    virtual Status AddSequenceProtocol(const domain::test::SequenceExecutionProtocol& protocol,
                                       const domain::test::SequenceVersion& version) = 0;
    // The protocol of a sequence run, stored into the sequence row the run began on, with the
    // case protocols of the rows caseProtocolRows linked to it: position i is the protocol of the
    // case row caseRows[i]. A last case given is stored with it, at the last position, into the
    // last case row (caseProtocolRows then lists one row less). One write transaction, which
    // stores all or nothing and numbers what it stores: every listed row must be a case protocol
    // this run (runToken) saved at its position, of the case at that position, in the
    // sequence's project, linked to no sequence protocol yet and listed in the order of saving
    // (else 400 "Invalid sequence protocol"), and neither the sequence nor any of the cases may
    // be gone or deleted (else the 409 of DeletedDuringRun). When the run's sequence protocol is
    // stored already (the save sent again), nothing more is stored and that one is given.
    virtual std::expected<SequenceRunSaved, Error> AddSequenceProtocolOfRun(
        std::int64_t sequenceRow, const domain::test::SequenceExecutionProtocol& protocol,
        const std::vector<std::int64_t>& caseRows, const std::vector<std::int64_t>& caseProtocolRows,
        const std::string& runToken, const domain::test::CaseExecutionProtocol* lastCase) = 0;
};

// ---- page reads: what one page or JSON answer shows, in a number of statements that stays the
// same however many cases, versions, protocols or comments a project holds (the records are in
// store/reads.h). The whole-record operations above stay for their callers.

// The project's cases that have versions, by name in byte order (met by the case store).
class CaseSummaryLister {
public:
    virtual ~CaseSummaryLister() = default;
    virtual std::expected<std::vector<CaseSummary>, Error> ListCaseSummaries(
        const domain::id::ProjectID& project, SummaryParts parts = SummaryParts::All) = 0;
};
// The project's cases that have versions, whole, exactly as List gives them (met by the case
// store).
class WholeCaseLister {
public:
    virtual ~WholeCaseLister() = default;
    virtual std::expected<std::vector<domain::test::Case>, Error> ListWholeCases(
        const domain::id::ProjectID& project) = 0;
};
// The project's cases of those names, whole, each exactly as Get gives it: in the order of the
// names, a name without a case skipped, a name given twice giving its case twice (met by the case
// store).
class CasesByNameReader {
public:
    virtual ~CasesByNameReader() = default;
    virtual std::expected<std::vector<domain::test::Case>, Error> GetCasesByName(
        const domain::id::ProjectID& project, const std::vector<std::string>& names) = 0;
};
// A case without its versions' content, and one version with it (met by the case store).
class CaseOutlineReader {
public:
    virtual ~CaseOutlineReader() = default;
    // nullopt for no row or no versions (as Get).
    virtual std::expected<std::optional<CaseOutline>, Error> GetCaseOutline(const domain::id::TestID& id) = 0;
    // Version versionNr of the case (as GetCaseOutline gave it) with its content: steps,
    // preconditions, SUT versions and testers, its Case set to the case's id, exactly as Get
    // gives that version. nullopt when the case has no version of that number.
    virtual std::expected<std::optional<domain::test::CaseVersion>, Error> GetCaseVersion(
        const domain::test::Case& outlined, int versionNr) = 0;
};
// A case's JSON text with every version whole, exactly as json::Marshal writes the case Get
// gives (met by the case store). Readers asking at once share one text, which the store may keep
// until anything is written; null for no row or no versions.
class CaseJSONReader {
public:
    virtual ~CaseJSONReader() = default;
    virtual std::expected<std::shared_ptr<const std::string>, Error> GetCaseJSON(const domain::id::TestID& id) = 0;
};
// Every sequence of the project, with versions or without, by name in byte order (met by the
// sequence store).
class SequenceSummaryLister {
public:
    virtual ~SequenceSummaryLister() = default;
    virtual std::expected<std::vector<SequenceSummary>, Error> ListSequenceSummaries(
        const domain::id::ProjectID& project, SummaryParts parts = SummaryParts::All) = 0;
    // The same as the dashboard reads them (SummaryParts::MatrixRows), where a store may take the
    // SUT versions of the sequences' cases from `cases`, the project's case summaries with their
    // SUT versions, rather than read them again.
    virtual std::expected<std::vector<SequenceSummary>, Error> ListSequenceSummariesOf(
        const domain::id::ProjectID& project, const std::vector<CaseSummary>& cases) {
        (void)cases;
        return ListSequenceSummaries(project, SummaryParts::MatrixRows);
    }
};
// Every sequence of the project, whole, exactly as List gives them (met by the sequence store).
class WholeSequenceLister {
public:
    virtual ~WholeSequenceLister() = default;
    virtual std::expected<std::vector<domain::test::Sequence>, Error> ListWholeSequences(
        const domain::id::ProjectID& project) = 0;
};
// Every sequence of the project in its newest version, by name in byte order (met by the
// sequence store; the printed list of sequences).
class SequenceOutlineLister {
public:
    virtual ~SequenceOutlineLister() = default;
    virtual std::expected<std::vector<SequenceOutline>, Error> ListSequenceOutlines(
        const domain::id::ProjectID& project) = 0;
};
// The dashboard's protocols (met by the protocol store): for every test of the project and every
// SUT version and variant its protocols name, the one with the latest execution date (the first
// saved among equal dates; protocols without a date never count), with its fields but without
// step protocols, precondition results or the ids of a sequence protocol's case protocols. In no
// fixed order; none for a missing project, a missing owner fails.
class LatestProtocolLister {
public:
    virtual ~LatestProtocolLister() = default;
    virtual std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> LatestCaseProtocols(
        const domain::id::ProjectID& project) = 0;
    virtual std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> LatestSequenceProtocols(
        const domain::id::ProjectID& project) = 0;
    // The same protocols as the dashboard reads them: their cells, in the same order (a store may
    // read only these; by default they are taken from the protocols).
    virtual std::expected<std::vector<LatestCell>, Error> LatestCaseCells(const domain::id::ProjectID& project) {
        auto got = LatestCaseProtocols(project);
        if (!got) return std::unexpected(got.error());
        return CellsOf(*got);
    }
    virtual std::expected<std::vector<LatestCell>, Error> LatestSequenceCells(const domain::id::ProjectID& project) {
        auto got = LatestSequenceProtocols(project);
        if (!got) return std::unexpected(got.error());
        return CellsOf(*got);
    }
};
// The case protocol of that number of the case (as GetCaseOutline gave it), of whichever
// version; the first saved when several carry the number. A missing protocol is an error, as
// for GetCaseExecutionProtocol (met by the protocol store).
class CaseProtocolByNumber {
public:
    virtual ~CaseProtocolByNumber() = default;
    virtual std::expected<domain::test::CaseExecutionProtocol, Error> GetCaseProtocolByNumber(
        const domain::test::Case& outlined, int protocolNr) = 0;
};

}  // namespace qrv::store
