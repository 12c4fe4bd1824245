#include <string>

#include "platform/json/json.h"
#include "web/handler/assignment/assignment.h"
#include "web/handler/body.h"
#include "web/handler/locking.h"
#include "platform/text/text.h"

namespace qrv::web::handler::assignment {

namespace json = qrv::platform::json;

std::expected<std::vector<domain::user::User>, errors::Error> getTesters(store::UserRetriever& us,
                                                                         const http::Request& r) {
    QRV_TRY(const auto names, DecodeFormValue<json::List<std::string>>(r, "newtesters"));
    std::vector<domain::user::User> testers;
    testers.reserve(names.size());
    for (const auto& name : names) {
        QRV_TRY(auto user, us.Get(domain::id::ActorID(name)));
        if (!user) {
            return std::unexpected(errors::ConstructStd(500, "assignment failed",
                                                        "We were unable to assign the requested user as tester.", &r)
                                       .WithLogf("Unable to get the user with id {}!", name)
                                       .WithStackTrace(0)
                                       .WithRequestDump(r));
        }
        testers.push_back(std::move(*user));
    }
    return testers;
}

Status createTaskForTesters(const http::Request& r, store::TaskListGetter& taskListGetter,
                            store::TaskListAdder& taskListAdder, const ContextEntities& e,
                            const std::vector<domain::user::User>& testers, domain::task::Type taskType,
                            domain::task::ReferenceType refType) {
    const std::string& reference = refType == domain::task::TestSequenceReference ? e.Sequence->Name : e.Case->Name;
    for (const auto& tester : testers) {
        // The list is read, appended to and stored again: no other change of it may come between.
        QRV_TRY(auto held, Hold(locks::Process().ForTaskList(tester.Name), r));
        QRV_TRY(auto list, taskListGetter.Get(tester.Name));
        if (!list) return Fail(errors::Error("no user with name " + platform::text::Quote(tester.Name)));
        list->AddItem(domain::id::ActorID(e.User->Name), e.Project->ID(), taskType, refType, reference,
                      platform::timeutil::Time{});
        QRV_RETURN_IF_ERROR(taskListAdder.Add(*list));
    }
    return {};
}

}  // namespace qrv::web::handler::assignment
