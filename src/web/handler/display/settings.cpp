/*
 * Answers the requests for a project's settings and for the two fixed pages, system settings and
 * new account. SettingsPage::Serve runs the access check, chooses a template by area and part,
 * fills the context and prints; a refusal returns as a Status before anything is written. The
 * fixed pages do no check of their own and ignore the entities.
 */
#include "web/handler/display/settings.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "domain/modal/modal.h"
#include "platform/text/text.h"
#include "web/context/context.h"
#include "web/handler/guard.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::display {

namespace {

const std::vector<std::string> templatesSettingsAll{"modal/error", "tab-project/settings/settings", "modal/wrong-file",
                                                    "modal/delete-role", "modal/delete-pop-up"};
const std::vector<std::string> templatesSettingsProject{"tab-project/settings/settings-nav-projects",
                                                        "tab-project/settings/settings-tab-projects"};
const std::vector<std::string> templatesSettingsPermissions{"tab-project/settings/settings-nav-permissions",
                                                            "tab-project/settings/settings-tab-permissions"};

using Area = SettingsArea;
using Part = SettingsPart;

// Takes a by value: the copy grows, while the shared constant lists passed in stay as they are.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The template a part executes: the base tree with the part's files.
tmpl::Template partTemplate(const std::vector<std::string>& files, const std::string& name) {
    auto set = GetBaseTree()->Append(files)->Get();
    auto found = set.Lookup(name);
    // Names and files are fixed in this code, so a miss cannot stem from the request. It is
    // thrown, not returned as a Status.
    if (!found) throw std::runtime_error("template: no template " + platform::text::Quote(name) + " in the page set");
    return *found;
}

}  // namespace

Status SettingsPage::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) {
    // Must stay first: e.Project is dereferenced below without a further null check.
    QRV_RETURN_IF_ERROR(ensureContextAndPermissions(r, e));
    const Area area = area_;
    const Part part = part_;
    const bool project = area == Area::Project;

    // Called at once, so that page gets its value from one of several returns. Nav and Tab return
    // inside the switch whatever the request says; Page breaks out to the end, where PageTemplate
    // is given r.
    auto page = [&]() -> tmpl::Template {
        switch (part) {
            case Part::Nav:
                return partTemplate({project ? "tab-project/settings/settings-nav-projects"
                                             : "tab-project/settings/settings-nav-permissions"},
                                    "settings-nav");
            case Part::Tab:
                // Each tab brings its own dialogs, since a part is loaded without
                // templatesSettingsAll.
                if (project) {
                    return partTemplate(
                        {"tab-project/settings/settings-tab-projects", "modal/wrong-file", "modal/delete-pop-up"},
                        "settings-tab");
                }
                return partTemplate({"tab-project/settings/settings-tab-permissions", "modal/delete-role"},
                                    "settings-tab");
            case Part::Page: break;
        }
        // The page's frame comes with the project's tabs, the tab's content alone without it.
        return PageTemplate(
            r, PageKind::ProjectTab,
            concat(templatesSettingsAll, project ? templatesSettingsProject : templatesSettingsPermissions));
    }();

    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Project", views::Project(*e.Project));
    // The delete dialog of the project is on the page and on the project's tab.
    if (part == Part::Page || (part == Part::Tab && project)) {
        ctx.With("DeleteProject", views::DeleteMessage(domain::modal::ProjectDeleteMessage));
    }
    ctx.With("SettingsIdentifier", tmpl::Value(project ? "Project" : "Permission"));
    PrintTmpl(ctx, page, w, r);
    return {};
}

Status ensureContextAndPermissions(const http::Request& r, const ContextEntities& e) {
    if (!e.Project || e.ContainerID.Actor().empty()) return e.Err;
    // The owner passes whatever role they hold; EditProject is asked for only when the user is not
    // the owner.
    if (!e.Project->IsOwner(e.User.get())) QRV_RETURN_IF_ERROR(Require(e, r, &Permissions::EditProject));
    return {};
}

Status SystemSettingsGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    auto ctx = context::New().WithUserInformation(r);
    // FullPageTemplate is not given the request, so a fragment parameter cannot shorten the page.
    PrintTmpl(ctx, FullPageTemplate(PageKind::Plain, {"system/settings"}), w, r);
    return {};
}

Status RegisterUserGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    auto ctx = context::New().WithUserInformation(r);
    PrintTmpl(ctx, FullPageTemplate(PageKind::Plain, {"creation/new-account"}), w, r);
    return {};
}

}  // namespace qrv::web::handler::display
