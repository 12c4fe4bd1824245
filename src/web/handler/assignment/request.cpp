/*
 * Turns the "newtesters" form value into users who may be assigned, then gives each of them a
 * task. getTesters checks the whole list and refuses it as a whole, while createTaskForTesters
 * stores one list after another. Calling them in that order keeps a refused request from storing
 * anything.
 */
#include <algorithm>
#include <set>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "web/handler/assignment/assignment.h"
#include "web/handler/body.h"
#include "web/handler/locking.h"
#include "platform/text/text.h"

namespace qrv::web::handler::assignment {

namespace json = qrv::platform::json;

namespace {

// The names as the message lists them: quoted, separated by commas.
std::string listed(const std::vector<std::string>& names) {
    // The names tom and tess become "tom", "tess"; no names give an empty text.
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += platform::text::Quote(n);
    }
    return out;
}

// The message is for the client and the log text for the log. The default argument is evaluated
// where refused is called, so the error carries the position of the check that failed.
errors::Error refused(const http::Request& r, std::string_view message, std::string log,
                      std::source_location where = std::source_location::current()) {
    return errors::ConstructStd(400, "assignment failed", message, &r)
        .WithLog(std::move(log))
        .CreatedAt(where)
        .WithRequestDump(r);
}

}  // namespace

// Returns the users in the order sent, or the first refusal: unreadable value, too many names,
// repeated names, then names that may not execute. An empty array passes all checks and gives an
// empty result.
std::expected<std::vector<domain::user::User>, errors::Error> getTesters(store::UserRetriever& us,
                                                                         const http::Request& r,
                                                                         const domain::project::Project& project) {
    QRV_TRY(const auto names, DecodeFormValue<json::List<std::string>>(r, "newtesters"));
    // Counted before any look-up, so that a long list costs nothing.
    if (names.size() > kMaxTestersPerAssignment) {
        return std::unexpected(
            refused(r,
                    fmt::format("At most {} testers can be assigned at once; {} were chosen. Nothing was assigned.",
                                kMaxTestersPerAssignment, names.size()),
                    fmt::format("The client sent {} testers, beyond the limit of {}.", names.size(),
                                kMaxTestersPerAssignment)));
    }
    // The views point into names, which stays unchanged for as long as the set is used.
    std::set<std::string_view> seen;
    std::vector<std::string> twice;
    for (const auto& name : names) {
        // The insert fails from the second occurrence on, and the search keeps a name from being
        // listed again: tom sent three times is reported once.
        if (!seen.insert(name).second && std::find(twice.begin(), twice.end(), name) == twice.end()) {
            twice.push_back(name);
        }
    }
    if (!twice.empty()) {
        return std::unexpected(refused(r,
                                       "Each tester can be assigned once at a time; chosen more than once: " +
                                           listed(twice) + ". Nothing was assigned.",
                                       "The client named testers more than once: " + listed(twice)));
    }

    // Only who may run the test gets a task for it. A name without an account is refused in the
    // same words as a user who may not execute, so that the answer tells no one which accounts exist.
    std::vector<domain::user::User> testers;
    std::vector<std::string> others;
    testers.reserve(names.size());
    for (const auto& name : names) {
        // A store error ends the request at once; a name without an account comes back as an empty
        // user and is handled below.
        QRV_TRY(auto user, us.Get(domain::id::ActorID(name)));
        if (!user || !project.GetPermissions(&*user).Execute) {
            // Collected instead of refused at once, so that the answer can name all of them
            // together.
            others.push_back(name);
            continue;
        }
        testers.push_back(std::move(*user));
    }
    if (!others.empty()) {
        return std::unexpected(
            refused(r,
                    "Only members who may execute tests in this project can be assigned as "
                    "testers, and these may not: " +
                        listed(others) + ". Nothing was assigned.",
                    "The client chose testers who may not execute in the project: " + listed(others)));
    }
    return testers;
}

// The entity that refType points to, the user and the project must be set in e; they are used
// without a check. An error ends the loop, and tasks already stored for earlier testers stay.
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
        // The lock on this list ends with the loop pass, after the save. Only one list is held at
        // a time, so two requests naming the same testers in opposite order cannot block each
        // other here.
        QRV_RETURN_IF_ERROR(taskListAdder.Add(*list));
    }
    return {};
}

}  // namespace qrv::web::handler::assignment
