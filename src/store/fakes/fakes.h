// In-memory stand-ins for the store interfaces, for tests of code that uses the stores (the
// handlers, loaders and sessions): plain maps that can be filled directly, and a way to make
// chosen operations fail. They follow the stores' rules on the main paths (found, not found,
// refused, the order of lists, a second Add) but not their exact error texts; the contract suites
// (store/*_contract_test.cpp) run the same cases against a store and its fake. What they cannot
// know (another store's rows: the projects of a case, the tests of a task or a protocol) they do
// not check.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "store/cases.h"
#include "store/comments.h"
#include "store/projects.h"
#include "store/protocols.h"
#include "store/sequences.h"
#include "store/store.h"
#include "store/tasks.h"

namespace qrv::store::fakes {

using Error = domain::errs::Error;
using Status = domain::errs::Status;

// Chosen failures of a fake's operations, each named by an enumerator of the fake's Op (one per
// operation of its interface; Op::Any stands for every operation), so that a misspelled
// operation does not compile. Every fake records how often each operation was called.
template <class Operation>
class Failures {
public:
    using Op = Operation;

    // The next call of the operation fails with the error (once).
    void FailNext(Op op, Error e) {
        std::lock_guard lock(mu_);
        once_.insert_or_assign(op, std::move(e));
    }
    // Every call of the operation fails with the error until Clear.
    void FailAlways(Op op, Error e) {
        std::lock_guard lock(mu_);
        always_.insert_or_assign(op, std::move(e));
    }
    // Forgets every planned failure.
    void Clear() {
        std::lock_guard lock(mu_);
        once_.clear();
        always_.clear();
    }
    // How often the operation was called, failed calls included (calls are counted per operation:
    // Op::Any counts none).
    int Calls(Op op) const {
        std::lock_guard lock(mu_);
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }

protected:
    // Counts the call; the failure planned for it, if any (one planned for the operation itself
    // before one for any operation). Called with mu_ held.
    std::optional<Error> take(Op op) {
        ++calls_[op];
        for (Op key : {op, Op::Any}) {
            if (auto it = once_.find(key); it != once_.end()) {
                Error e = std::move(it->second);
                once_.erase(it);
                return e;
            }
            if (auto it = always_.find(key); it != always_.end()) return it->second;
        }
        return std::nullopt;
    }

    // Guards the fake's own data too; the operations of one fake never call each other locked.
    mutable std::mutex mu_;

private:
    std::map<Op, Error> once_;
    std::map<Op, Error> always_;
    std::map<Op, int> calls_;
};

// The operations of each fake, as its interfaces name them.
enum class UserOp { Any, Add, AddNew, Register, Get, GetByMail, List, Resolve, Validate };
enum class GroupOp { Any, Add, Get, List };
enum class OwnerOp { Any, Exists };
enum class SettingsOp { Any, GetSystemSettings, InsertSystemSettings, UpdateSystemSettings };
enum class ProjectOp {
    Any,
    Add,
    Delete,
    Exists,
    Get,
    ListAll,
    ListForActor,
    ListForMember,
    ListForOwner,
    ListInternal,
    ListPrivate,
    ListPublic
};
// The page reads of cases and sequences go through Get and List (and fail with them).
enum class CaseOp { Any, Add, Delete, Exists, Get, List, Rename };
enum class SequenceOp { Any, Add, Delete, Exists, Get, List, Rename };
enum class CommentOp { Any, DeleteCommentsForTest, GetComment, GetCommentsForTest, InsertComment, UpdateComment };
// The latest protocols go through the project's lists, a case protocol by number through the
// test's list (and fail with them).
enum class ProtocolOp {
    Any,
    AddCaseProtocol,
    AddSequenceProtocol,
    GetCaseExecutionProtocol,
    GetCaseExecutionProtocolsByRow,
    GetCaseExecutionProtocols,
    GetCaseExecutionProtocolsForProject,
    GetSequenceExecutionProtocol,
    GetSequenceExecutionProtocols,
    GetSequenceExecutionProtocolsForProject,
    GetTestVersionProtocols,
    ListProjectCaseProtocols,
    GetLinkedCaseProtocols,
    ListMarkedSequenceProtocols,
    ListMarkedProjectSequenceProtocols
};
enum class TaskOp { Any, Add, Get };

// Users by name, with their passwords in the clear (Validate compares them plainly; a user
// without a password never validates).
class Users final : public store::Users, public Failures<UserOp> {
public:
    // Stores the user as is, without the Add rules (test set-up).
    void Put(const domain::user::User& u, std::string password = "");
    // A name another owner (a group) holds, which AddNew and Register refuse.
    void PutOtherOwner(const std::string& name);

    Status Add(const domain::user::PasswordUser& u) override;
    std::expected<bool, Error> AddNew(const domain::user::PasswordUser& u) override;
    std::expected<Registration, Error> Register(const domain::user::PasswordUser& u) override;
    std::expected<std::optional<domain::user::User>, Error> Get(const domain::id::ActorID& id) override;
    std::expected<std::optional<domain::user::User>, Error> GetByMail(std::string_view mail) override;
    std::expected<std::vector<domain::user::User>, Error> List() override;
    std::expected<std::optional<std::string>, Error> Resolve(std::string_view identifier) override;
    std::expected<std::optional<domain::user::User>, Error> Validate(std::string_view identifier,
                                                                     std::string_view password) override;

private:
    struct Entry {
        domain::user::User user;
        std::string password;
    };
    // The entry a sign-in with the identifier checks: by name, or else by e-mail address.
    const Entry* signinEntry(std::string_view identifier) const;
    std::map<std::string, Entry> users_;
    std::set<std::string> otherOwners_;
};

// Groups by name; as the store, Add keeps no members.
class Groups final : public store::Groups, public Failures<GroupOp> {
public:
    void Put(const domain::group::Group& g);

    Status Add(const domain::group::Group& g) override;
    std::expected<std::optional<domain::group::Group>, Error> Get(const domain::id::ActorID& id) override;
    std::expected<std::vector<domain::group::Group>, Error> List() override;

private:
    std::map<std::string, domain::group::Group> groups_;
};

// The names that users and groups hold.
class Owners final : public domain::id::ActorExistenceChecker, public Failures<OwnerOp> {
public:
    void Put(const std::string& name);

    std::expected<bool, Error> Exists(const domain::id::ActorID& id) override;

private:
    std::set<std::string> names_;
};

// The one settings record; an empty record (Id 0) until one is inserted. As the store, an update
// writes every flag and the texts and the date that hold a value, and nothing before an insert.
class SystemSettings final : public store::SystemSettings, public Failures<SettingsOp> {
public:
    void Put(const domain::system::SystemSettings& s);

    std::expected<domain::system::SystemSettings, Error> GetSystemSettings() override;
    Status InsertSystemSettings(domain::system::SystemSettings& settings) override;
    Status UpdateSystemSettings(const domain::system::SystemSettings& settings) override;

private:
    domain::system::SystemSettings settings_;
};

// Projects by owner and name. As the store, Add refuses a membership whose role the project lacks
// and keeps the stored image for an empty one; a project without an image reads with the
// placeholder.
class Projects final : public store::Projects, public Failures<ProjectOp> {
public:
    void Put(const domain::project::Project& p);

    Status Add(const domain::project::Project& p) override;
    Status Delete(const domain::id::ProjectID& id) override;
    std::expected<bool, Error> Exists(const domain::id::ProjectID& id) override;
    std::expected<std::optional<domain::project::Project>, Error> Get(const domain::id::ProjectID& id) override;
    List ListAll() override;
    List ListForActor(const domain::id::ActorID& actor) override;
    List ListForMember(const domain::id::ActorID& actor) override;
    List ListForOwner(const domain::id::ActorID& actor) override;
    List ListInternal() override;
    List ListPrivate(const domain::id::ActorID& actor) override;
    List ListPublic() override;

private:
    template <class Keep>
    List listWhere(Op op, Keep keep);
    std::map<domain::id::ProjectID, domain::project::Project> projects_;
};

// Test cases by project and name. As the store, Add keeps the row id and the versions of a stored
// case and appends the newer ones (fewer versions than stored are refused), gives a new case a
// row id of its own and names the case in each version; a deleted case is gone and frees its name
// for a new case. Put stores a case as given (test set-up).
class Cases final : public store::Cases, public Failures<CaseOp> {
public:
    void Put(const domain::test::Case& c);

    Status Add(const domain::test::Case& c) override;
    Status Delete(const domain::test::Case& c) override;
    std::expected<bool, Error> Exists(const domain::id::TestID& id) override;
    std::expected<std::optional<domain::test::Case>, Error> Get(const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::Case>, Error> List(const domain::id::ProjectID& id) override;
    Status Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) override;
    // The case of that row id in the project (under Get's failures).
    std::expected<std::optional<std::string>, Error> NameOfRow(const domain::id::ProjectID& project,
                                                               std::int64_t row) override;

    std::expected<std::vector<CaseSummary>, Error> ListCaseSummaries(const domain::id::ProjectID& project,
                                                                     SummaryParts parts = SummaryParts::All) override;
    std::expected<std::optional<CaseOutline>, Error> GetCaseOutline(const domain::id::TestID& id) override;
    std::expected<std::optional<domain::test::CaseVersion>, Error> GetCaseVersion(const domain::test::Case& outlined,
                                                                                  int versionNr) override;
    // Get's case as json::Marshal writes it, made anew for every call.
    std::expected<std::shared_ptr<const std::string>, Error> GetCaseJSON(const domain::id::TestID& id) override;
    // List, and Get per name, under the fake's own rules.
    std::expected<std::vector<domain::test::Case>, Error> ListWholeCases(const domain::id::ProjectID& project) override;
    std::expected<std::vector<domain::test::Case>, Error> GetCasesByName(
        const domain::id::ProjectID& project, const std::vector<std::string>& names) override;

private:
    std::map<domain::id::TestID, domain::test::Case> cases_;
    std::int64_t nextID_ = 1;
};

// Test sequences by project and name. As the store, Add keeps the row id and the versions of a
// stored sequence and appends the newer ones, gives a new one the Id it carries when no sequence
// holds it, and names the sequence in each version; a deleted sequence is gone. Put stores a
// sequence as given (test set-up).
class Sequences final : public store::Sequences, public Failures<SequenceOp> {
public:
    void Put(const domain::test::Sequence& s);

    Status Add(const domain::test::Sequence& s) override;
    Status Delete(const domain::test::Sequence& s) override;
    std::expected<bool, Error> Exists(const domain::id::TestID& id) override;
    std::expected<std::optional<domain::test::Sequence>, Error> Get(const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::Sequence>, Error> List(const domain::id::ProjectID& id) override;
    Status Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) override;
    // The sequence of that row id in the project (under Get's failures).
    std::expected<std::optional<std::string>, Error> NameOfRow(const domain::id::ProjectID& project,
                                                               std::int64_t row) override;

    std::expected<std::vector<SequenceSummary>, Error> ListSequenceSummaries(
        const domain::id::ProjectID& project, SummaryParts parts = SummaryParts::All) override;
    // List under the fake's own rules.
    std::expected<std::vector<domain::test::Sequence>, Error> ListWholeSequences(
        const domain::id::ProjectID& project) override;
    std::expected<std::vector<SequenceOutline>, Error> ListSequenceOutlines(
        const domain::id::ProjectID& project) override;

private:
    std::map<domain::id::TestID, domain::test::Sequence> sequences_;
    std::int64_t nextID_ = 1;
};

// Comments in the order of their ids; a test without versions is refused. Authors are read from
// the user fake given (an author it does not hold gets an empty user), or are users with only
// their name when none is given.
class Comments final : public store::Comments, public Failures<CommentOp> {
public:
    explicit Comments(std::shared_ptr<Users> users = nullptr) : users_(std::move(users)) {}

    Status DeleteCommentsForTest(TestObject test) override;
    std::expected<domain::comment::Comment, Error> GetComment(std::int64_t commentId,
                                                              const domain::project::Project* project) override;
    std::expected<std::vector<domain::comment::Comment>, Error> GetCommentsForTest(
        TestObject test, const CommentReader* reader) override;
    Status InsertComment(domain::comment::Comment& comment, TestObject test, const domain::user::User& user) override;
    Status UpdateComment(domain::comment::Comment& comment) override;

private:
    void fill(domain::comment::Comment& c, const domain::project::Project* project);
    std::map<std::int64_t, domain::comment::Comment> comments_;
    std::map<std::int64_t, domain::id::ProjectID> projectOf_;  // the project of each comment's test
    std::shared_ptr<Users> users_;
    std::int64_t nextID_ = 1;
};

// Protocols in the order saved. A sequence protocol links the case protocols of its project it
// lists, as the real store does, up to the first of a case the fake holds no protocol of, and
// lists them in the order saved; one linked already or listed twice refuses the save with the
// same 400 answer.
class Protocols final : public store::Protocols, public Failures<ProtocolOp> {
public:
    Status AddCaseProtocol(const domain::test::CaseExecutionProtocol& protocol,
                           const domain::test::CaseVersion& version) override;
    Status AddSequenceProtocol(const domain::test::SequenceExecutionProtocol& protocol,
                               const domain::test::SequenceVersion& version) override;
    std::expected<domain::test::CaseExecutionProtocol, Error> GetCaseExecutionProtocol(
        const domain::id::ProtocolID& id) override;
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocols(
        const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocolsForProject(
        const domain::id::ProjectID& id) override;
    std::expected<domain::test::SequenceExecutionProtocol, Error> GetSequenceExecutionProtocol(
        const domain::id::ProtocolID& id) override;
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocols(
        const domain::id::TestID& id) override;
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocolsForProject(
        const domain::id::ProjectID& id) override;
    std::expected<std::vector<domain::id::ProtocolID>, Error> GetTestVersionProtocols(
        const domain::id::TestVersionID& id) override;

    std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> LatestCaseProtocols(
        const domain::id::ProjectID& project) override;
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> LatestSequenceProtocols(
        const domain::id::ProjectID& project) override;
    std::expected<domain::test::CaseExecutionProtocol, Error> GetCaseProtocolByNumber(
        const domain::test::Case& outlined, int protocolNr) override;

    std::expected<std::vector<ProjectCaseProtocol>, Error> ListProjectCaseProtocols(
        const domain::id::ProjectID& id) override;
    // The case protocols linked to the sequence protocol; with the cases, each that is not of a
    // deleted case comes with its case as the case fake given to CasesFrom holds it (by name: the
    // fake knows no rows), none without one.
    std::expected<std::vector<LinkedCaseProtocol>, Error> GetLinkedCaseProtocols(
        const domain::id::ProtocolID& sequenceProtocol, LinkedParts parts = LinkedParts::Protocols) override;
    std::expected<std::vector<MarkedSequenceProtocol>, Error> ListMarkedSequenceProtocols(
        const domain::id::TestID& id) override;
    std::expected<std::vector<MarkedSequenceProtocol>, Error> ListMarkedProjectSequenceProtocols(
        const domain::id::ProjectID& id) override;
    void CasesFrom(std::shared_ptr<Cases> cases);

    // The sequence protocol a case protocol is linked to (its position among the sequence
    // protocols, from 1), 0 for none or for a case protocol not stored.
    int LinkOf(const domain::id::ProtocolID& id) const;
    // What deleting the case does to its protocols stored so far: they stay, marked as those of a
    // deleted case, and are none of a case made again under the name (the test's list leaves
    // them out).
    void CaseDeleted(const domain::id::TestID& id);

    // The protocols of a run, by rows. A case protocol's row is its position among the stored
    // ones, from 1. The fake knows of a case row only what CaseRowDeleted tells it (a run's case
    // row counts as standing otherwise); the failures are those of AddCaseProtocol,
    // AddSequenceProtocol and GetCaseExecutionProtocolsByRow.
    std::expected<RunSaved, Error> AddCaseProtocolOfRun(std::int64_t caseRow,
                                                        const domain::test::CaseExecutionProtocol& protocol,
                                                        const RunMark& run) override;
    std::expected<SequenceRunSaved, Error> AddSequenceProtocolOfRun(
        std::int64_t sequenceRow, const domain::test::SequenceExecutionProtocol& protocol,
        const std::vector<std::int64_t>& caseRows, const std::vector<std::int64_t>& caseProtocolRows,
        const std::string& runToken, const domain::test::CaseExecutionProtocol* lastCase) override;
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocolsByRow(
        const std::vector<std::int64_t>& rows) override;
    // The case row was deleted (or the sequence row, for a run's sequence protocol).
    void CaseRowDeleted(std::int64_t caseRow);
    void SequenceRowDeleted(std::int64_t sequenceRow);
    // The case row a case protocol was stored into by a run, 0 for none.
    std::int64_t CaseRowOf(const domain::id::ProtocolID& id) const;

private:
    // The position of the case protocol in cases_, or -1.
    std::ptrdiff_t findCase(const domain::id::ProtocolID& id) const;
    std::vector<domain::test::CaseExecutionProtocol> cases_;
    std::vector<int> linkedTo_;            // beside cases_
    std::vector<bool> ofDeleted_;          // beside cases_
    std::vector<std::int64_t> caseRowOf_;  // beside cases_: the case row of a run, 0 for none
    std::vector<RunMark> markOf_;          // beside cases_: the run that stored it, none for ''
    std::set<std::int64_t> deletedCaseRows_;
    std::set<std::int64_t> deletedSequenceRows_;
    std::vector<domain::test::SequenceExecutionProtocol> sequences_;
    std::vector<std::string> sequenceTokens_;  // beside sequences_
    std::shared_ptr<Cases> caseSource_;
    // AddCaseProtocolOfRun under the lock, without its failures.
    std::expected<RunSaved, Error> addCaseOfRun(std::int64_t caseRow,
                                                const domain::test::CaseExecutionProtocol& protocol,
                                                const RunMark& run);
    // The sequence protocols chosen, with their marks, under the lock.
    template <class Keep>
    std::vector<MarkedSequenceProtocol> marked(Keep keep) const;
};

// Task lists by user name. Only users made known (KnownUser) may have a list; Add follows the
// real store: new indexes are added, stored ones may only change Done, and an item at a stored
// index that names another task fails the whole save. Items read with the placeholder image.
class Tasks final : public store::Tasks, public Failures<TaskOp> {
public:
    void KnownUser(const std::string& name);

    Status Add(const domain::task::List& list) override;
    std::expected<std::optional<domain::task::List>, Error> Get(std::string_view username) override;

private:
    std::set<std::string, std::less<>> users_;
    std::map<std::string, std::map<int, domain::task::Item>, std::less<>> lists_;
};

}  // namespace qrv::store::fakes
