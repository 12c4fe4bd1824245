// The narrow store interfaces the handler packages take in their constructors: each names only
// the operations one kind of handler uses, with the signatures of the store that meets it.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/comment/comment.h"
#include "domain/errs/errs.h"
#include "domain/group/group.h"
#include "domain/id/id.h"
#include "domain/project/project.h"
#include "domain/task/task.h"
#include "domain/test/protocol.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "store/store.h"

namespace qrv::web::handler {

using domain::errs::Error;
using StoreStatus = domain::errs::Status;

// ---- test cases (met by the case store)
class TestCaseAdder {
public:
    virtual ~TestCaseAdder() = default;
    virtual StoreStatus Add(const domain::test::Case& c) = 0;
};
class TestCaseUpdater {
public:
    virtual ~TestCaseUpdater() = default;
    virtual StoreStatus Add(const domain::test::Case& c) = 0;
    virtual StoreStatus Delete(const domain::test::Case& c) = 0;
    virtual StoreStatus Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) = 0;
};
class TestCaseDeleter {
public:
    virtual ~TestCaseDeleter() = default;
    virtual StoreStatus Delete(const domain::test::Case& c) = 0;
};
class TestCaseGetter {
public:
    virtual ~TestCaseGetter() = default;
    // The case; nullopt when there is none.
    virtual std::expected<std::optional<domain::test::Case>, Error> Get(const domain::id::TestID& id) = 0;
};
class TestCaseLister {
public:
    virtual ~TestCaseLister() = default;
    virtual std::expected<std::vector<domain::test::Case>, Error> List(const domain::id::ProjectID& id) = 0;
};

// ---- test sequences (met by the sequence store); handlers reach a sequence through the request
class TestSequenceAdder {
public:
    virtual ~TestSequenceAdder() = default;
    virtual StoreStatus Add(const domain::test::Sequence& s) = 0;
};
class TestSequenceUpdater {
public:
    virtual ~TestSequenceUpdater() = default;
    virtual StoreStatus Add(const domain::test::Sequence& s) = 0;
    virtual StoreStatus Delete(const domain::test::Sequence& s) = 0;
    virtual StoreStatus Rename(const domain::id::TestID& oldID, const domain::id::TestID& newID) = 0;
};
class TestSequenceDeleter {
public:
    virtual ~TestSequenceDeleter() = default;
    virtual StoreStatus Delete(const domain::test::Sequence& s) = 0;
};
class TestSequenceLister {
public:
    virtual ~TestSequenceLister() = default;
    virtual std::expected<std::vector<domain::test::Sequence>, Error> List(const domain::id::ProjectID& id) = 0;
};

// ---- comments (met by the comment store)

// The test a comment belongs to, borrowed for the call: a case or a sequence.
class TestObject {
public:
    TestObject(const domain::test::Case& c) : case_(&c) {}
    TestObject(const domain::test::Sequence& s) : sequence_(&s) {}
    const domain::test::Case* Case() const { return case_; }
    const domain::test::Sequence* Sequence() const { return sequence_; }

private:
    const domain::test::Case* case_ = nullptr;
    const domain::test::Sequence* sequence_ = nullptr;
};

class CommentAdder {
public:
    virtual ~CommentAdder() = default;
    // Stores the comment by the user on the test and writes its id and times into the record.
    virtual StoreStatus InsertComment(domain::comment::Comment& comment, TestObject test,
                                      const domain::user::User& user) = 0;
};

// ---- groups and users (met by the group and the user store)
class GroupAdder {
public:
    virtual ~GroupAdder() = default;
    virtual StoreStatus Add(const domain::group::Group& g) = 0;
};
class GroupLister {
public:
    virtual ~GroupLister() = default;
    virtual std::expected<std::vector<domain::group::Group>, Error> List() = 0;
};
class UserLister {
public:
    virtual ~UserLister() = default;
    virtual std::expected<std::vector<domain::user::User>, Error> List() = 0;
};
// The registration's one store operation: the checks of the name and the address and the
// insert of the new account, together.
class RegisterServer {
public:
    virtual ~RegisterServer() = default;
    virtual std::expected<store::Registration, Error> Register(const domain::user::PasswordUser& u) = 0;
};

// ---- projects (met by the project store)
class ProjectAdder {
public:
    virtual ~ProjectAdder() = default;
    virtual StoreStatus Add(const domain::project::Project& p) = 0;
};
class ProjectDeleter {
public:
    virtual ~ProjectDeleter() = default;
    virtual StoreStatus Delete(const domain::id::ProjectID& id) = 0;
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

// ---- task lists (met by the task store)
class TaskListAdder {
public:
    virtual ~TaskListAdder() = default;
    virtual StoreStatus Add(const domain::task::List& list) = 0;
};
class TaskListGetter {
public:
    virtual ~TaskListGetter() = default;
    // The user's list (no items when none is stored); nullopt when no user has that name.
    virtual std::expected<std::optional<domain::task::List>, Error> Get(std::string_view username) = 0;
};

// ---- protocols (met by the protocol store)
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

}  // namespace qrv::web::handler
