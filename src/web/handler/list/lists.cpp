/*
 * Serves six HTML list pages, each from one lister handed in at construction. The two test lists
 * share one path: check project and permission, ask the store for summaries, narrow them by the
 * label filter, fill a template context and print it. The members tab makes the same check but no
 * filtering, while the explore pages check no project and go from store to context to template. An
 * error before printing is returned to the caller as a Status, and the handlers keep no state
 * between requests beyond their lister.
 */
#include "web/handler/list/lists.h"

#include <stdexcept>

#include "domain/color/color.h"
#include "domain/modal/modal.h"
#include "platform/json/json.h"
#include "web/context/context.h"
#include "web/handler/guard.h"
#include "web/handler/page.h"
#include "web/handler/entities.h"
#include "web/views/views.h"

namespace qrv::web::handler::list {

namespace json = qrv::platform::json;
namespace project = qrv::domain::project;
namespace test = qrv::domain::test;

bool IsJSON(std::string_view str) { return json::Parse(str).has_value(); }

// Labels match by Name alone; description and colour play no part. One label in labelSet may
// answer several equal names, so asking for "a" twice passes a test that carries "a" once. An
// empty labelCheck gives true.
bool containsLabels(const std::vector<project::Label>& labelCheck, const std::vector<project::Label>& labelSet) {
    for (const auto& wanted : labelCheck) {
        bool found = false;
        for (const auto& have : labelSet) {
            if (have.Name == wanted.Name) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// Looks each user up by ID() in the membership keys, so the cost is one lookup per user and the
// input order stays.
std::vector<domain::user::User> nonMembers(const std::vector<domain::user::User>& us,
                                           const decltype(project::Project::UserMembers)& ms) {
    std::vector<domain::user::User> out;
    for (const auto& u : us) {
        if (!ms.contains(u.ID())) out.push_back(u);
    }
    return out;
}

namespace {

// The filter labels of the text; nullopt when the filter lets everything pass unread.
std::expected<std::vector<project::Label>, errors::Error> filterLabels(std::string_view filter,
                                                                       const project::Project& proj) {
    std::vector<project::Label> labels;
    // An empty result means "no filter" to filterTests. Testing IsJSON before Unmarshal separates
    // two cases: broken text such as `[bug` ends here and lets every test pass, whereas
    // well-formed JSON of the wrong shape, such as `{"a":1}`, goes on to Unmarshal and comes back
    // as an error.
    if (filter.empty() || filter == "[]" || !IsJSON(filter)) return labels;
    json::List<std::string> names;
    QRV_RETURN_IF_ERROR(json::Unmarshal(filter, names));
    for (const auto& name : names) {
        // A name the project does not know still becomes a label and still filters, so only tests
        // carrying that name pass; it is not dropped as if it had not been asked for.
        project::Label l{.Name = name, .Description = "", .Color = ""};
        if (auto found = proj.GetLabelByName(name)) {
            l.Description = found->Description;
            l.Color = found->Color;
        }
        labels.push_back(std::move(l));
    }
    return labels;
}

// Works for any T with a Labels member that containsLabels accepts. The tests are taken by value
// and moved onward, so the rows are not copied on the way, and those that pass keep their order.
template <class T>
std::expected<Filtered<T>, errors::Error> filterTests(std::string_view filter, std::vector<T> tests,
                                                      const project::Project& proj) {
    QRV_TRY(auto labels, filterLabels(filter, proj));
    Filtered<T> out;
    out.Labels = std::move(labels);
    // Read from out.Labels because `labels` has just been moved from.
    if (out.Labels.empty()) {
        out.Tests = std::move(tests);
        return out;
    }
    for (auto& t : tests) {
        if (containsLabels(out.Labels, t.Labels)) out.Tests.push_back(std::move(t));
    }
    return out;
}

template <class T, class F>
tmpl::Value listOf(const std::vector<T>& items, F&& view) {
    tmpl::List out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(view(item));
    return tmpl::Value(std::move(out));
}

tmpl::Value labelColors() {
    tmpl::List out;
    for (auto c : domain::color::labelColors) out.push_back(tmpl::Value(std::string(c)));
    return tmpl::Value(std::move(out));
}

// Runs in the constructors' initializer lists, so a page wired without its lister throws when it
// is built instead of dereferencing null on a request. `what` completes the message, as in "a list
// page needs a user lister".
template <class T>
std::shared_ptr<T> need(std::shared_ptr<T> p, const char* what) {
    if (!p) throw std::invalid_argument(std::string("a list page needs ") + what);
    return p;
}

// The project and the permission every project tab needs.
Status mayShowTab(const ContextEntities& entities, const http::Request& r) {
    // The missing project is handled first because both callers dereference entities.Project as
    // soon as this succeeds.
    if (!entities.Project) return entities.Err;
    QRV_RETURN_IF_ERROR(Require(entities, r, &Permissions::DisplayProject));
    return {};
}

const std::vector<std::string> kCaseListFiles{"tab-project/testcases/list", "modal/manage-labels",
                                              "modal/delete-pop-up"};
const std::vector<std::string> kSequenceListFiles{"tab-project/testsequences/list", "modal/manage-labels",
                                                  "modal/delete-pop-up"};
const std::vector<std::string> kMembersFiles{"tab-project/members/members", "modal/add-member", "modal/remove-member"};

}  // namespace

// The filter template is local to this source file, so other files reach it only through these
// three named forms.
std::expected<Filtered<test::Case>, errors::Error> filterCases(std::string_view filter, std::vector<test::Case> cases,
                                                               const project::Project& proj) {
    return filterTests(filter, std::move(cases), proj);
}

std::expected<Filtered<test::Sequence>, errors::Error> filterSequences(std::string_view filter,
                                                                       std::vector<test::Sequence> sequences,
                                                                       const project::Project& proj) {
    return filterTests(filter, std::move(sequences), proj);
}

std::expected<Filtered<store::TestSummary>, errors::Error> filterSummaries(std::string_view filter,
                                                                           std::vector<store::TestSummary> tests,
                                                                           const project::Project& proj) {
    return filterTests(filter, std::move(tests), proj);
}

namespace {

// A list page of summaries: the tests under `key`, the filter's labels, the label dialogs.
template <class List>
Status showList(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities, List list, const char* key,
                const std::vector<std::string>& files) {
    // Comes before the list call, so a refused request never reaches the store.
    QRV_RETURN_IF_ERROR(mayShowTab(entities, r));
    const auto& proj = *entities.Project;
    QRV_TRY(auto tests, list(proj.ID()));
    QRV_TRY(auto filtered, filterSummaries(r.FormValue("filter"), std::move(tests), proj));

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Project", views::Project(proj));
    // These are the labels asked for, not those found on the tests, so the page can show the
    // active filter even when no test passes.
    ctx.With("Filtered", listOf(filtered.Labels, [](const project::Label& l) { return views::Label(l); }));
    // `key` is the name the template reads the rows by; it must agree with the template files
    // passed along with it.
    ctx.With(key, views::TestListRows(filtered.Tests));
    ctx.With("LabelColors", labelColors());
    ctx.With("DeleteLabels", views::DeleteMessage(domain::modal::LabelDeleteMessage));
    // Nothing is written to w by this function before this point, so the early error returns above
    // leave the answer to the caller.
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, files), w, r);
    return {};
}

}  // namespace

CasesGet::CasesGet(std::shared_ptr<store::CaseSummaryLister> lister)
    : lister_(need(std::move(lister), "a case lister")) {}

Status CasesGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    // The list shows no SUT versions.
    return showList(
        w, r, entities,
        [this](const domain::id::ProjectID& id) {
            // The lambda captures `this`, which is sound because showList calls it before
            // returning and does not keep it.
            return lister_->ListCaseSummaries(id, store::SummaryParts::ListRows);
        },
        "TestCases", kCaseListFiles);
}

SequencesGet::SequencesGet(std::shared_ptr<store::SequenceSummaryLister> lister)
    : lister_(need(std::move(lister), "a sequence lister")) {}

Status SequencesGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    return showList(
        w, r, entities,
        [this](const domain::id::ProjectID& id) {
            return lister_->ListSequenceSummaries(id, store::SummaryParts::ListRows);
        },
        "TestSequences", kSequenceListFiles);
}

MembersGet::MembersGet(std::shared_ptr<store::ProjectLister>, std::shared_ptr<store::UserRetriever>,
                       std::shared_ptr<store::UserLister> ul)
    : ul_(need(std::move(ul), "a user lister")) {}

Status MembersGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    QRV_RETURN_IF_ERROR(mayShowTab(entities, r));
    const auto& proj = *entities.Project;
    QRV_TRY(auto users, ul_->List());

    tmpl::Map members;
    // Keyed by the text form of the membership key, since the template map takes strings.
    for (const auto& [name, m] : proj.UserMembers) members.emplace(name.String(), views::Membership(m));
    // Stays false for an anonymous visitor, because entities.User is tested before its Name is
    // read.
    const bool owner = entities.User && entities.User->Name == proj.Owner.Actor();

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Project", views::Project(proj));
    ctx.With("NonMembers",
             listOf(nonMembers(users, proj.UserMembers), [](const domain::user::User& u) { return views::User(u); }));
    ctx.With("Members", tmpl::Value(std::move(members)));
    ctx.With("Owner", tmpl::Value(owner));
    PrintTmpl(ctx, PageTemplate(r, PageKind::ProjectTab, kMembersFiles), w, r);
    return {};
}

ProjectsGet::ProjectsGet(std::shared_ptr<store::ProjectLister> p) : p_(need(std::move(p), "a project lister")) {}

Status ProjectsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    // No permission check follows, so what a visitor sees rests on this choice: signed-in users
    // get the list for their own ID, others the public one.
    QRV_TRY(auto projects, entities.User ? p_->ListForActor(entities.User->ID()) : p_->ListPublic());
    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Projects", listOf(projects, [](const project::Project& p) { return views::Project(p); }));
    PrintTmpl(ctx, FullPageTemplate(PageKind::Explore, {"explore/list-projects"}), w, r);
    return {};
}

UsersGet::UsersGet(std::shared_ptr<store::UserLister> u) : u_(need(std::move(u), "a user lister")) {}

// The entities are ignored: the same user list goes to signed-in and anonymous visitors alike.
Status UsersGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    QRV_TRY(auto users, u_->List());
    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Users", listOf(users, [](const domain::user::User& u) { return views::User(u); }));
    PrintTmpl(ctx, FullPageTemplate(PageKind::Explore, {"explore/list-users"}), w, r);
    return {};
}

GroupsGet::GroupsGet(std::shared_ptr<store::GroupLister> g) : g_(need(std::move(g), "a group lister")) {}

// As with the users page, the list does not depend on who is asking.
Status GroupsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    QRV_TRY(auto groups, g_->List());
    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Groups", listOf(groups, [](const domain::group::Group& g) { return views::Group(g); }));
    PrintTmpl(ctx, FullPageTemplate(PageKind::Explore, {"explore/list-groups"}), w, r);
    return {};
}

}  // namespace qrv::web::handler::list
