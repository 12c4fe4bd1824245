// Views of the stores as the narrow interfaces of the handlers, for the route table: each view
// holds the store and forwards each operation unchanged, so a handler receives only the
// operations its interface lists. Written over any store type with the stores' signatures, so
// that this package needs none of the store code.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "web/handler/stores.h"

namespace qrv::web::handler {

namespace storeviews_detail {
// Hands the pointer back unless it is null, in which case it throws std::invalid_argument. Each
// view's constructor passes its argument through here, so a missing store shows when the view is
// built and not at the first forwarded call, and the views' methods can use s_ without a check of
// their own.
template <class S>
std::shared_ptr<S> need(std::shared_ptr<S> s) {
    if (!s) throw std::invalid_argument("a store view needs a store");
    return s;
}
}  // namespace storeviews_detail

// One object meets all five case interfaces. Add and Delete are declared by more than one base
// with the same signature, and the single override here serves each of them: a call through
// TestCaseAdder and one through TestCaseUpdater end in the same store call. The bases share no
// common root, so a pointer to the view converts to any of them without ambiguity.
template <class S>
class CaseStoreView final : public TestCaseAdder,
                            public TestCaseUpdater,
                            public TestCaseDeleter,
                            public TestCaseGetter,
                            public TestCaseLister {
public:
    explicit CaseStoreView(std::shared_ptr<S> s) : s_(storeviews_detail::need(std::move(s))) {}
    StoreStatus Add(const domain::test::Case& c) override { return s_->Add(c); }
    StoreStatus Delete(const domain::test::Case& c) override { return s_->Delete(c); }
    // The old id comes first, the new one second. Both have the same type, so swapped arguments
    // would still compile.
    StoreStatus Rename(const domain::id::TestID& o, const domain::id::TestID& n) override { return s_->Rename(o, n); }
    // Two layers of result pass through unchanged: an Error when the read failed, and an empty
    // optional when there is no such case.
    std::expected<std::optional<domain::test::Case>, Error> Get(const domain::id::TestID& id) override {
        return s_->Get(id);
    }
    std::expected<std::vector<domain::test::Case>, Error> List(const domain::id::ProjectID& id) override {
        return s_->List(id);
    }

private:
    // Shared ownership keeps the store alive for as long as a view over it exists, whatever
    // happens to the pointer the view was built from.
    std::shared_ptr<S> s_;
};

// Follows the scheme of the case view, with one interface less: sequences have no getter, so this
// view offers no lookup of a single one.
template <class S>
class SequenceStoreView final : public TestSequenceAdder,
                                public TestSequenceUpdater,
                                public TestSequenceDeleter,
                                public TestSequenceLister {
public:
    explicit SequenceStoreView(std::shared_ptr<S> s) : s_(storeviews_detail::need(std::move(s))) {}
    StoreStatus Add(const domain::test::Sequence& c) override { return s_->Add(c); }
    StoreStatus Delete(const domain::test::Sequence& c) override { return s_->Delete(c); }
    StoreStatus Rename(const domain::id::TestID& o, const domain::id::TestID& n) override { return s_->Rename(o, n); }
    std::expected<std::vector<domain::test::Sequence>, Error> List(const domain::id::ProjectID& id) override {
        return s_->List(id);
    }

private:
    std::shared_ptr<S> s_;
};

// The one view that adapts an argument: it unpacks the TestObject and gives the store the case or
// the sequence itself. S may therefore declare a parameter type of its own, as long as both
// records convert to it.
template <class S>
class CommentStoreView final : public CommentAdder {
public:
    explicit CommentStoreView(std::shared_ptr<S> s) : s_(storeviews_detail::need(std::move(s))) {}
    // The comment is passed by non-const reference all the way down, so the id and times that the
    // store writes reach the caller's record.
    StoreStatus InsertComment(domain::comment::Comment& comment, TestObject test,
                              const domain::user::User& user) override {
        // Each constructor of TestObject sets one pointer and leaves the other null, so a null
        // Case means that Sequence can be dereferenced. A third kind of test would need its own
        // branch before the last return.
        if (test.Case() != nullptr) return s_->InsertComment(comment, *test.Case(), user);
        return s_->InsertComment(comment, *test.Sequence(), user);
    }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class GroupStoreView final : public GroupAdder, public GroupLister {
public:
    explicit GroupStoreView(std::shared_ptr<S> s) : s_(storeviews_detail::need(std::move(s))) {}
    StoreStatus Add(const domain::group::Group& g) override { return s_->Add(g); }
    std::expected<std::vector<domain::group::Group>, Error> List() override { return s_->List(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class UserStoreView final : public UserLister, public RegisterServer {
public:
    explicit UserStoreView(std::shared_ptr<S> s) : s_(storeviews_detail::need(std::move(s))) {}
    std::expected<std::vector<domain::user::User>, Error> List() override { return s_->List(); }
    // Stays one store call: split into a check and an insert, it would leave a gap in which
    // another registration could take the same name.
    std::expected<store::Registration, Error> Register(const domain::user::PasswordUser& u) override {
        return s_->Register(u);
    }

private:
    std::shared_ptr<S> s_;
};

// List in the signatures below is the result type that ProjectLister declares, not a method as in
// the other views. That base does not depend on S, so the name is found without typename. Which of
// the seven listings applies to a request is for the caller to decide.
template <class S>
class ProjectStoreView final : public ProjectAdder, public ProjectDeleter, public ProjectLister {
public:
    explicit ProjectStoreView(std::shared_ptr<S> s) : s_(storeviews_detail::need(std::move(s))) {}
    StoreStatus Add(const domain::project::Project& p) override { return s_->Add(p); }
    StoreStatus Delete(const domain::id::ProjectID& id) override { return s_->Delete(id); }
    List ListAll() override { return s_->ListAll(); }
    List ListForActor(const domain::id::ActorID& a) override { return s_->ListForActor(a); }
    List ListForMember(const domain::id::ActorID& a) override { return s_->ListForMember(a); }
    List ListForOwner(const domain::id::ActorID& a) override { return s_->ListForOwner(a); }
    List ListInternal() override { return s_->ListInternal(); }
    List ListPrivate(const domain::id::ActorID& a) override { return s_->ListPrivate(a); }
    List ListPublic() override { return s_->ListPublic(); }

private:
    std::shared_ptr<S> s_;
};

template <class S>
class TaskStoreView final : public TaskListAdder, public TaskListGetter {
public:
    explicit TaskStoreView(std::shared_ptr<S> s) : s_(storeviews_detail::need(std::move(s))) {}
    StoreStatus Add(const domain::task::List& l) override { return s_->Add(l); }
    // The username is only borrowed, so the text behind it must last until the call returns.
    std::expected<std::optional<domain::task::List>, Error> Get(std::string_view username) override {
        return s_->Get(username);
    }

private:
    std::shared_ptr<S> s_;
};

// Case and sequence protocols have method names of their own, so unlike Add in the case view no
// override here serves two bases. A ProtocolID gives a single protocol, a TestID or a ProjectID a
// vector. The single lookup has no optional in its result, so unlike Get of a case it has no
// separate value for "none".
template <class S>
class ProtocolStoreView final : public CaseProtocolLister, public SequenceProtocolLister {
public:
    explicit ProtocolStoreView(std::shared_ptr<S> s) : s_(storeviews_detail::need(std::move(s))) {}
    std::expected<domain::test::CaseExecutionProtocol, Error> GetCaseExecutionProtocol(
        const domain::id::ProtocolID& id) override {
        return s_->GetCaseExecutionProtocol(id);
    }
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocols(
        const domain::id::TestID& id) override {
        return s_->GetCaseExecutionProtocols(id);
    }
    std::expected<std::vector<domain::test::CaseExecutionProtocol>, Error> GetCaseExecutionProtocolsForProject(
        const domain::id::ProjectID& id) override {
        return s_->GetCaseExecutionProtocolsForProject(id);
    }
    std::expected<domain::test::SequenceExecutionProtocol, Error> GetSequenceExecutionProtocol(
        const domain::id::ProtocolID& id) override {
        return s_->GetSequenceExecutionProtocol(id);
    }
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocols(
        const domain::id::TestID& id) override {
        return s_->GetSequenceExecutionProtocols(id);
    }
    std::expected<std::vector<domain::test::SequenceExecutionProtocol>, Error> GetSequenceExecutionProtocolsForProject(
        const domain::id::ProjectID& id) override {
        return s_->GetSequenceExecutionProtocolsForProject(id);
    }

private:
    std::shared_ptr<S> s_;
};

}  // namespace qrv::web::handler
