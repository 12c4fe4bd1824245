/*
 * Serves the forms for a new project and a new group as full pages. The project form needs a
 * signed-in user, while the group form first reads the users to offer.
 */
#include "web/handler/display/newpages.h"

#include <stdexcept>

#include "web/context/context.h"
#include "web/handler/page.h"
#include "web/views/views.h"

namespace qrv::web::handler::display {

Status CreateProjectGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& entities) {
    // Returns before anything is rendered, so an anonymous request gets no part of the form.
    if (!entities.User) return entities.Err;
    auto ctx = context::New().WithUserInformation(r);
    PrintTmpl(ctx, FullPageTemplate(PageKind::Plain, {"creation/new-project"}), w, r);
    return {};
}

ShowGroupGet::ShowGroupGet(std::shared_ptr<store::UserLister> u) : u_(std::move(u)) {
    // Checks the member, because `u` is null after the move.
    RequireAll("ShowGroupGet needs a user lister", u_);
}

Status ShowGroupGet::Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities&) {
    QRV_TRY(auto users, u_->List());
    tmpl::List list;
    // Keeps the lister's order; nothing is sorted here.
    for (const auto& u : users) list.push_back(views::User(u));
    auto ctx = context::New().WithUserInformation(r);
    ctx.With("Users", tmpl::Value(std::move(list)));
    PrintTmpl(ctx, FullPageTemplate(PageKind::Plain, {"creation/new-group"}), w, r);
    return {};
}

}  // namespace qrv::web::handler::display
