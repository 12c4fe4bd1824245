/*
 * Collects the keyed values for a page template: New starts with the build version and the
 * settings view, and WithUserInformation adds what the request's record says. Both go through
 * With, which adds a key once and never replaces it. The map may be shared with data handed out or
 * with copies of the context, so a change goes through own() first.
 */
#include "web/context/context.h"

#include <stdexcept>

#include <fmt/format.h>

#include "config/config.h"
#include "domain/contextdomain/contextdomain.h"
#include "platform/log/log.h"
#include "web/context/requestcontext.h"
#include "web/httputil/dump.h"
#include "web/views/views.h"

namespace qrv::web::context {

tmpl::Map& Context::own() {
    if (!values_) values_ = std::make_shared<tmpl::Map>();
    else if (values_.use_count() > 1) values_ = std::make_shared<tmpl::Map>(*values_);
    return *values_;
}

Context& Context::With(std::string_view key, std::optional<tmpl::Value> data) {
    const tmpl::Value* present = nullptr;
    if (values_)
        if (auto it = values_->find(key); it != values_->end()) present = &it->second;
    // Checked before data is looked at, so even std::nullopt throws for a key that is present.
    if (present) {
        const std::string message = fmt::format(
            "Context error: Tried adding a value with key '{}' that already existed: Value {} would be overriden by "
            "value {}!",
            key, present->String(), data ? data->String() : "<nil>");
        platform::log::Print(message);
        throw std::runtime_error(message);
    }
    if (!data) return *this;
    own().emplace(std::string(key), std::move(*data));
    return *this;
}

Context& Context::WithUserInformation(const http::Request& r) {
    const context::RequestContext* rc = context::Find(r);
    if (rc == nullptr || !rc->AuthRan) {
        platform::log::Print(
            "Recieved request with no signed in user attached to it. Assuming user is not signed in.\nRequest was:\n" +
            httputil::DumpRequest(r));
        return With("SignedIn", false);
    }
    // Either pointer may be null: an anonymous visitor still gets all four keys, and so does a
    // page without a project.
    const domain::user::User* user = rc->User.get();
    const domain::project::Project* project = rc->Project.get();
    const bool member =
        project != nullptr && user != nullptr && project->UserMembers.contains(domain::id::ActorID(user->Name));
    With("SignedIn", user != nullptr);
    With("User", views::User(user));
    With("Member", member);
    With("ProjectPermissions", views::Permissions(domain::project::GetPermissions(project, user)));
    return *this;
}

tmpl::Value Context::Get(std::string_view key) const {
    if (!values_) return tmpl::Value();
    auto it = values_->find(key);
    return it == values_->end() ? tmpl::Value() : it->second;
}

namespace {

// The view of the system settings. Their record is replaced whole when they change, so each
// thread reads the record and makes the view again only once another record became current.
tmpl::Value systemSettingsView() {
    // One per thread, so it is used without a lock.
    struct Kept {
        std::uint64_t generation = 0;
        std::shared_ptr<const domain::system::SystemSettings> record;
        tmpl::Value view;
    };
    thread_local Kept kept;
    // Read before the record. If the settings change between the two reads, the newer record is
    // kept under the older number and the next call merely reads again; in the other order an old
    // view could stay under the new number.
    const std::uint64_t generation = domain::contextdomain::SystemSettingsGeneration();
    if (generation == kept.generation && kept.record) return kept.view;
    auto current = domain::contextdomain::GetGlobalSystemSettings();
    if (current != kept.record) kept.view = views::SystemSettings(*current);
    kept.record = std::move(current);
    kept.generation = generation;
    return kept.view;
}

}  // namespace

Context New() {
    Context c;
    c.With("version", config::GetBuildVersion());
    c.With("SystemSettings", systemSettingsView());
    return c;
}

}  // namespace qrv::web::context
