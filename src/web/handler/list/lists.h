// The list pages: inside a project the test case and test sequence lists (with the label
// filter) and the members tab; outside any project the explore pages of projects, users and
// groups. (The protocols tab and the protocol selection are in protocols.h.)
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/project/project.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"

namespace qrv::web::handler::list {

namespace http = qrv::platform::http;

// Whether the text is one well-formed JSON value (white space around it allowed).
bool IsJSON(std::string_view str);

// What passes a label filter, and the labels it asked for (in the order asked, duplicates kept;
// description and colour from the project's label of that name, empty where it has none).
template <class T>
struct Filtered {
    std::vector<T> Tests;
    std::vector<domain::project::Label> Labels;
};

// The label filter: "filter" is a JSON array of label names; a test passes when it carries a
// label of every name (exact bytes). An empty filter, "[]", null or a text that is no JSON lets
// every test pass; JSON that is no array of texts is an error.
std::expected<Filtered<domain::test::Case>, errors::Error> filterCases(std::string_view filter,
                                                                       std::vector<domain::test::Case> cases,
                                                                       const domain::project::Project& proj);
std::expected<Filtered<domain::test::Sequence>, errors::Error> filterSequences(
    std::string_view filter, std::vector<domain::test::Sequence> sequences, const domain::project::Project& proj);

// Whether every label of labelCheck has a namesake in labelSet.
bool containsLabels(const std::vector<domain::project::Label>& labelCheck,
                    const std::vector<domain::project::Label>& labelSet);

// The users whose name is no key of the memberships, in the order given.
std::vector<domain::user::User> nonMembers(const std::vector<domain::user::User>& us,
                                           const decltype(domain::project::Project::UserMembers)& ms);

// The label filter over the summaries of the lists.
std::expected<Filtered<store::TestSummary>, errors::Error> filterSummaries(std::string_view filter,
                                                                           std::vector<store::TestSummary> tests,
                                                                           const domain::project::Project& proj);

// GET ".../testcases/" with the optional form value "filter": the summaries of the cases.
class CasesGet final : public Handler {
public:
    explicit CasesGet(std::shared_ptr<store::CaseSummaryLister> lister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::CaseSummaryLister> lister_;
};

// GET ".../testsequences/" with the optional form value "filter": the summaries of the
// sequences.
class SequencesGet final : public Handler {
public:
    explicit SequencesGet(std::shared_ptr<store::SequenceSummaryLister> lister);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::SequenceSummaryLister> lister_;
};

// GET ".../members/": the members and, for the add-member dialog, the users who are none. Only
// the user lister is read; the other two stores may be absent.
class MembersGet final : public Handler {
public:
    MembersGet(std::shared_ptr<store::ProjectLister> lister, std::shared_ptr<store::UserRetriever> us,
               std::shared_ptr<store::UserLister> ul);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::UserLister> ul_;
};

// GET "/explore/projects": the projects the visitor may see (public ones for an anonymous one).
class ProjectsGet final : public Handler {
public:
    explicit ProjectsGet(std::shared_ptr<store::ProjectLister> p);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::ProjectLister> p_;
};

// GET "/explore/users".
class UsersGet final : public Handler {
public:
    explicit UsersGet(std::shared_ptr<store::UserLister> u);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::UserLister> u_;
};

// GET "/explore/groups".
class GroupsGet final : public Handler {
public:
    explicit GroupsGet(std::shared_ptr<store::GroupLister> g);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::GroupLister> g_;
};

}  // namespace qrv::web::handler::list
