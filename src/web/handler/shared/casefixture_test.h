// Test fixture of the test case handlers: the real page templates, a public project with an
// owner and a tester, a case with versions, requests that carry what the loaders attach, and
// the narrow store interfaces over the shared in-memory fakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "domain/project/project.h"
#include "domain/test/test.h"
#include "domain/user/user.h"
#include "platform/http/http.h"
#include "store/fakes/fakes.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "store/ports.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::casetest {

namespace http = qrv::platform::http;
namespace test = qrv::domain::test;
namespace project = qrv::domain::project;

// The case store the handlers are given: the fake meets every narrow interface of the case
// store, as the real one does.
using CaseStore = store::fakes::Cases;

// Lets `parties` callers meet before any of them goes on, so that two requests reach the same
// point together; a caller that waits in vain goes on after a generous bound.
class Meeting {
public:
    explicit Meeting(int parties) : parties_(parties) {}
    void Arrive() {
        std::unique_lock lock(mu_);
        if (++arrived_ >= parties_) {
            cv_.notify_all();
            return;
        }
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return arrived_ >= parties_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int parties_;
    int arrived_ = 0;
};

// An existence check that waits until `parties` requests have asked it, so that without the
// creation lock all of them would find a name free and each save would overwrite the last.
struct MeetingChecker final : domain::id::TestExistenceChecker {
    MeetingChecker(std::shared_ptr<domain::id::TestExistenceChecker> s, int parties)
        : store(std::move(s)), meeting(parties) {}
    std::expected<bool, Error> Exists(const domain::id::TestID& id) override {
        meeting.Arrive();
        return store->Exists(id);
    }
    std::shared_ptr<domain::id::TestExistenceChecker> store;
    Meeting meeting;
};

using handlertest::UseRealTemplates;

inline std::shared_ptr<domain::user::User> MakeUser(const std::string& name) {
    return std::make_shared<domain::user::User>(
        domain::user::New(name + " Person", name, name + "@example.org", false));
}

// "owner/Shop", public, with "owner" as Owner and "tess" as Tester, and the SUT versions
// "1.0" (variants "Linux", "Windows") and "2.0" (none).
inline std::shared_ptr<project::Project> MakeProject(domain::visibility::Visibility vis = domain::visibility::Public) {
    auto p =
        std::make_shared<project::Project>(project::NewProject("Shop", domain::id::ActorID("owner"), "A shop", vis));
    p->AddMember(domain::id::ActorID("owner"), project::RoleName("Owner"));
    p->AddMember(domain::id::ActorID("tess"), project::RoleName("Tester"));
    p->Versions["1.0"] = std::make_shared<project::Version>(
        project::Version{.Name = "1.0", .Variants = {project::Variant{"Linux"}, project::Variant{"Windows"}}});
    p->Versions["2.0"] = std::make_shared<project::Version>(project::Version{.Name = "2.0"});
    p->Labels = {project::Label{.Name = "smoke", .Description = "quick", .Color = "ff0000"}};
    return p;
}

// A case of n versions (version k has description "text k", k steps, k minutes).
inline test::Case MakeCase(const project::Project& p, const std::string& name, int n) {
    test::Case c = test::NewTestCase(name, "text 1", {}, {}, {}, domain::duration::NewDuration(0, 1, 0), p.ID());
    c.TestCaseVersions.front().Steps = {test::Step{"do 1", "see 1", 1}};
    for (int k = 2; k <= n; ++k) {
        auto v = test::NewTestCaseVersion(k, false, "change " + std::to_string(k), "text " + std::to_string(k), {}, {},
                                          domain::duration::NewDuration(0, k, 0), c.ID());
        for (int s = 1; s <= k; ++s) v.Steps.push_back(test::Step{"do " + std::to_string(s), "see", s});
        c.TestCaseVersions.insert(c.TestCaseVersions.begin(), v);
    }
    return c;
}

// A request carrying what the loaders attach: the user (nullptr: anonymous), the project and
// the case (when given).
inline http::Request MakeRequest(std::string_view method, std::string_view target, std::string body,
                                 std::shared_ptr<domain::user::User> user, std::shared_ptr<project::Project> p,
                                 std::shared_ptr<test::Case> c = nullptr) {
    auto r = http::NewRequest(method, target, std::move(body));
    auto& rc = context::Of(r);
    rc.AuthRan = true;
    rc.User = std::move(user);
    rc.Project = std::move(p);
    rc.Case = std::move(c);
    return r;
}

inline bool Contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace qrv::web::handler::casetest
