// Deletion: a test case, a test sequence, a whole project, members of a project, a role.
#pragma once

#include <memory>
#include <string>

#include "platform/http/http.h"
#include "web/handler/handler.h"
#include "store/ports.h"

namespace qrv::web::handler::deletion {

namespace http = qrv::platform::http;

// DELETE ".../testcases/:testcase/" (needs DeleteCase; the user may be anonymous): the case's
// versions go, its protocols stay; 303 to "..?fragment=true". Runs under the case's update
// lock, so that an edit saved at the same time cannot bring the versions back.
class CaseDelete final : public Handler {
public:
    explicit CaseDelete(std::shared_ptr<store::TestCaseDeleter> tcd);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestCaseDeleter> tcd_;
};

// DELETE ".../testsequences/:testsequence/" (needs a signed-in user with DeleteSequence): as the
// case deletion, with the sequence's lock; 303 to "..?fragment=true".
class SequenceDelete final : public Handler {
public:
    explicit SequenceDelete(std::shared_ptr<store::TestSequenceDeleter> tsd);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::TestSequenceDeleter> tsd_;
};

// DELETE ".../settings/project" (needs DeleteProject): the project with all it holds; 200 with
// an empty body, or 500 "Couldn't delete project.". Runs under the project's save lock, so that
// a change saved at the same time cannot store the project again. The project's folder of
// uploads and images is set aside first (below `storage`, the storage folder when empty) and
// put back when the deletion fails, so that its files stay on disk but no later project of any
// name serves them.
class ProjectDelete final : public Handler {
public:
    explicit ProjectDelete(std::shared_ptr<store::ProjectDeleter> pd, std::string storage = "");
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::ProjectDeleter> pd_;
    std::string storage_;
};

// DELETE ".../members/remove?members=[…]" (needs a signed-in user with EditMembers): each named
// user's membership is removed and the project stored, one name after the other, each under the
// project's save lock on the project as stored then; a name of no user (500 "failed
// membership") or of the project's owner (400 "remove owner") ends the request, and the
// removals before it stay. 200 with an empty body.
class MemberDelete final : public Handler {
public:
    MemberDelete(std::shared_ptr<store::UserRetriever> us, std::shared_ptr<store::ProjectAdder> ps,
                 std::shared_ptr<store::ProjectStore> projects);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::UserRetriever> us_;
    std::shared_ptr<store::ProjectAdder> ps_;
    std::shared_ptr<store::ProjectStore> projects_;
};

// DELETE ".../settings/permission/roles/delete" with the role's name as a JSON string in the
// body (needs EditPermissions): the role goes (any role, "Owner" too) and the project is stored
// under its save lock; a role a member still holds fails in the store and stays. 200 with an
// empty body; a body that is no JSON string is 400 "Couldn't delete role.".
class ProjectRoleDelete final : public Handler {
public:
    ProjectRoleDelete(std::shared_ptr<store::ProjectAdder> projectAdder, std::shared_ptr<store::ProjectStore> projects);
    Status Serve(http::ResponseWriter& w, http::Request& r, const ContextEntities& e) override;

private:
    std::shared_ptr<store::ProjectAdder> ps_;
    std::shared_ptr<store::ProjectStore> projects_;
};

}  // namespace qrv::web::handler::deletion
