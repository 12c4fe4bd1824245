// The settings pages: a project's two settings areas (its data, and the permissions of its
// roles) as full pages and as their navigation and tab parts, the system settings page, and the
// form for a new account.
#pragma once

#include <expected>

#include "platform/http/http.h"
#include "web/errors/errors.h"
#include "web/handler/entities.h"
#include "web/handler/handler.h"

namespace qrv::web::handler::display {

namespace http = qrv::platform::http;

// The access rule of every project settings page: the request's entities when it holds a
// project and a container and the user owns the project or holds EditProject; the missing
// entity's answer (500, empty body), or 403, otherwise.
std::expected<ContextEntities, errors::Error> ensureContextAndPermissions(const http::Request& r);

// GET …/settings/project and …/settings/permission: the whole settings page of the area (the
// tab's content alone for a fragment request).
Status GetSettingsProjects(http::ResponseWriter& w, http::Request& r);
Status GetSettingsPermissions(http::ResponseWriter& w, http::Request& r);
// GET …/settings/<area>/async/nav and …/async/tab: the area's navigation or its tab alone,
// whatever the request asks for.
Status GetAsyncSettingsProjectsNav(http::ResponseWriter& w, http::Request& r);
Status GetAsyncSettingsProjectsTab(http::ResponseWriter& w, http::Request& r);
Status GetAsyncSettingsPermissionsNav(http::ResponseWriter& w, http::Request& r);
Status GetAsyncSettingsPermissionsTab(http::ResponseWriter& w, http::Request& r);

// GET "/settings": the system settings, for every visitor (only an administrator can save
// them); always the full page.
void SystemSettingsGet(http::ResponseWriter& w, http::Request& r);
// GET "/register": the form for a new account, for every visitor; always the full page.
void RegisterUserGet(http::ResponseWriter& w, http::Request& r);

}  // namespace qrv::web::handler::display
