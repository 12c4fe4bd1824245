// The settings pages: a project's two settings areas (its data, and the permissions of its
// roles) as full pages and as their navigation and tab parts, the system settings page, and the
// form for a new account.
#pragma once

#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/handler/entities.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// The access rule of every project settings page: success when the request holds a project and
// a container and the user owns the project or holds EditProject; the missing entity's answer
// (500, empty body), or 403, otherwise.
Status ensureContextAndPermissions(const http::Request& r, const ContextEntities& e);

// The areas of a project's settings and what of an area is printed: the page (a full page, or
// the tab's content alone for a fragment request), or its navigation or its tab alone, whatever
// the request asks for.
enum class SettingsArea { Project, Permission };
enum class SettingsPart { Page, Nav, Tab };

// GET …/settings/project, …/settings/permission and their …/async/nav and …/async/tab.
class SettingsPage : public Handler {
public:
    SettingsPage(SettingsArea area, SettingsPart part) : area_(area), part_(part) {}
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    SettingsArea area_;
    SettingsPart part_;
};
class GetSettingsProjects final : public SettingsPage {
public:
    GetSettingsProjects() : SettingsPage(SettingsArea::Project, SettingsPart::Page) {}
};
class GetSettingsPermissions final : public SettingsPage {
public:
    GetSettingsPermissions() : SettingsPage(SettingsArea::Permission, SettingsPart::Page) {}
};
class GetAsyncSettingsProjectsNav final : public SettingsPage {
public:
    GetAsyncSettingsProjectsNav() : SettingsPage(SettingsArea::Project, SettingsPart::Nav) {}
};
class GetAsyncSettingsProjectsTab final : public SettingsPage {
public:
    GetAsyncSettingsProjectsTab() : SettingsPage(SettingsArea::Project, SettingsPart::Tab) {}
};
class GetAsyncSettingsPermissionsNav final : public SettingsPage {
public:
    GetAsyncSettingsPermissionsNav() : SettingsPage(SettingsArea::Permission, SettingsPart::Nav) {}
};
class GetAsyncSettingsPermissionsTab final : public SettingsPage {
public:
    GetAsyncSettingsPermissionsTab() : SettingsPage(SettingsArea::Permission, SettingsPart::Tab) {}
};

// GET "/settings": the system settings, for every visitor (only an administrator can save
// them); always the full page.
class SystemSettingsGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};
// GET "/register": the form for a new account, for every visitor; always the full page.
class RegisterUserGet final : public Handler {
public:
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;
};

}  // namespace qrv::web::handler::display
