/*
 * Builds the error answers that handlers share, and the redirect relative to the request's path.
 * An error answer gets its status and body first, then a log text, then the caller's position;
 * CreatedAt throws on an empty log, so it can't move ahead of the log. Passing a null request to
 * ConstructStd fixes the dialog form, while passing the request lets its fragment parameter choose
 * between dialog and page.
 */
#include "web/handler/answers.h"

#include <string>

#include "web/context/requestcontext.h"

namespace qrv::web::handler {

// The dump is added before the position, so the position ends the log text.
errors::handlerError InvalidRequest(const http::Request& r, std::source_location where) {
    return errors::Construct(500)
        .WithLog("error retrieving the entities of the context")
        .WithRequestDump(r)
        .CreatedAt(where);
}

errors::handlerError InvalidVisibility(std::source_location where) {
    return errors::ConstructStd(400, "Invalid visibility",
                                "The visibility has to be either public, internal or private", nullptr)
        .WithLog("The client send an invalid visibility handle.")
        .CreatedAt(where);
}

errors::handlerError InvalidTCVersion(std::source_location where) {
    return errors::ConstructStd(400, "Invalid test case version", "The test caseversion is invalid", nullptr)
        .WithLog("Invalid test case version send by client.")
        .CreatedAt(where);
}

errors::handlerError TestCaseGone(const http::Request& r, std::string_view testID, std::source_location where) {
    // The ID goes to the log alone; the visitor sees a general text.
    return errors::ConstructStd(404, "The testcase you requested doesn't exist.",
                                "It seems that you requested a test case that doesn't exist anymore.", &r)
        .WithLogf("Test case {} was deleted while its page was read.", testID)
        .CreatedAt(where);
}

errors::handlerError UnauthorizedAccess(const http::Request& r, std::source_location where) {
    static constexpr std::string_view kTitle = "Unauthorized";
    static constexpr std::string_view kMessage = "Unauthorized Access. You do not have the correct access rights.";
    // A visitor who is not signed in may gain the rights by signing in: the page offers it.
    const context::RequestContext* rc = context::Find(r);
    // A missing user proves a visitor anonymous only once authentication has run. Without a
    // context, or before that step, the answer stays the plain one.
    const bool anonymous = rc != nullptr && rc->AuthRan && rc->User == nullptr;
    return (anonymous ? errors::ConstructStdOfferingSignIn(403, kTitle, kMessage, &r)
                      : errors::ConstructStd(403, kTitle, kMessage, &r))
        .WithLogf("User tried to access {} but does not have the correct access rights.", r.Path())
        .CreatedAt(where);
}

errors::handlerError OwnerRoleUnchangeable(std::source_location where) {
    return errors::ConstructStd(400, "change role of owner", "You are not allowed to change the role of the owner",
                                nullptr)
        .WithLog("Tried to change role of owner.")
        .CreatedAt(where);
}

void RedirectFromRequestPath(http::ResponseWriter& w, const http::Request& r, std::string_view target, int code) {
    std::string url(target);
    // A target with a scheme or an authority, or one from the root, needs no base.
    const bool fromRoot = !url.empty() && url.front() == '/';
    const auto colon = url.find(':');
    const bool hasScheme = colon != std::string::npos && url.find_first_of("/?#") > colon;
    if (!fromRoot && !hasScheme) {
        std::string base = r.EscapedPath();
        // Guarantees that rfind below finds a slash, even for an empty path.
        if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
        // Drops what follows the last slash and appends the target: "/a/b/new" with ".?x=1" gives
        // "/a/b/.?x=1". Dot segments are still in the URL here and are left to http::Redirect.
        url = base.substr(0, base.rfind('/') + 1) + url;
    }
    http::Redirect(w, r, url, code);
}

}  // namespace qrv::web::handler
