/*
 * Posts new-project forms to the ProjectPost handler and compares the answer with what the fake
 * project store holds afterwards. form() builds a request with or without a user, and post() runs
 * it through a handler whose three store arguments are the same fake. One test puts a blocking
 * store in front of the fake to hold a first creation inside its save while a second one starts.
 * Others store projects beforehand or make the next store call fail.
 */
#include "web/handler/creation/projects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/fakes/fakes.h"
#include "store/ports.h"
#include "web/context/requestcontext.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::creation {
namespace {

namespace fakes = qrv::store::fakes;
using domain::user::User;

class ProjectPostTest : public ::testing::Test {
protected:
    void SetUp() override { handlertest::UseRealTemplates(); }

    static User user(std::string name) {
        User u;
        u.Name = std::move(name);
        u.DisplayName = "Display " + u.Name;
        return u;
    }

    http::Request form(std::string body, const User* u) {
        auto r = http::NewRequest("POST", "/projects/save", std::move(body),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        auto& ctx = context::Of(r);
        ctx.AuthRan = true;
        // Without a user the context stays anonymous, which the handler answers with 500 once the
        // visibility has passed.
        if (u) ctx.User = std::make_shared<User>(*u);
        return r;
    }

    http::ResponseRecorder post(std::string body, const User* u) {
        auto r = form(std::move(body), u);
        // The adder, the existence checker and the lister are one fake, so a project saved by one
        // post is seen by the checks of the next.
        auto h = Serve(std::make_shared<ProjectPost>(projects, projects, projects));
        return http::Serve(*h, r);
    }

    std::shared_ptr<fakes::Projects> projects = std::make_shared<fakes::Projects>();
    User alice = user("alice");
    User bob = user("bob");
};

TEST_F(ProjectPostTest, CreatesProjectWithCreatorAsOwner) {
    // A plus sign decodes to a space, so the name arrives as " My über Project " and the
    // description as " About it "; both are expected trimmed.
    auto w = post(
        "inputProjectName=+My+%C3%BCber+Project+&inputProjectDesc=+About+it+&optionsProjectVisibility=private", &alice);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.Header().Get("newName"), "My%20%C3%BCber%20Project");
    EXPECT_EQ(w.Header().Get("signedInUser"), "alice");

    auto stored = projects->Get(domain::id::ProjectID(domain::id::ActorID("alice"), "My über Project"));
    // The first condition catches a failed lookup, the second a project that was not found; the
    // dereference below needs both.
    ASSERT_TRUE(stored && *stored);
    const auto& p = **stored;
    EXPECT_EQ(p.Description, "About it");
    EXPECT_EQ(p.Visibility, domain::visibility::Private);
    ASSERT_EQ(p.UserMembers.size(), 1u);
    EXPECT_EQ(p.UserMembers.begin()->first.String(), "alice");
    EXPECT_EQ(p.UserMembers.begin()->second.Role.String(), "Owner");
    // The form names no roles, so these four come with the new project.
    EXPECT_EQ(p.Roles.size(), 4u);
}

// The answers to the names and visibilities a client may send.
TEST_F(ProjectPostTest, NameAndVisibilityAnswers) {
    // Its description tells this project from one that a refused request might have written over
    // it.
    auto existing = domain::project::NewProject("Taken", alice.ID(), "", domain::visibility::Public);
    existing.Description = "the first";
    projects->Put(existing);

    struct Case {
        const char* what;
        std::string body;
        bool signedIn;
        int status;
        std::string message;  // part of the body; "" for an empty body
    };
    const std::string vis = "&optionsProjectVisibility=public";
    // The folder limit is tried from two sides: 256 plain letters are one byte too many, while 84
    // letters and 86 percent signs are 170 bytes that grow past 255 when escaped. QueryEscape
    // keeps those percent signs literal in the form. The last two cases show the order of the
    // checks: the visibility is refused before the missing user is noticed.
    const Case cases[] = {
        {"taken by the same owner", "inputProjectName=Taken" + vis, true, 400, "The given name already exists."},
        {"taken after trimming", "inputProjectName=+Taken+" + vis, true, 400, "The given name already exists."},
        {"too short", "inputProjectName=abc" + vis, true, 400, "The name should contain at least four characters."},
        {"too short after trimming", "inputProjectName=++abc++" + vis, true, 400, "at least four characters"},
        {"a forbidden character, sent escaped", "inputProjectName=ab%2Fcd" + vis, true, 400, "forbidden character '/'"},
        {"a folder name of 256 bytes", "inputProjectName=" + std::string(256, 'p') + vis, true, 400,
         "The given name is too long: the folder of its files would pass 255 bytes."},
        {"escapes make the folder name too long",
         "inputProjectName=" + std::string(84, 'x') + http::QueryEscape(std::string(86, '%')) + vis, true, 400,
         "The given name is too long"},
        {"capital P in the visibility key", "inputProjectName=Fine+name&OptionsProjectVisibility=public", true, 400,
         "The visibility has to be either public, internal or private"},
        {"capitalised visibility", "inputProjectName=Fine+name&optionsProjectVisibility=Public", true, 400,
         "Invalid visibility"},
        {"no visibility, anonymous", "inputProjectName=Fine+name", false, 400, "Invalid visibility"},
        {"anonymous", "inputProjectName=Fine+name" + vis, false, 500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = post(c.body, c.signedIn ? &alice : nullptr);
        EXPECT_EQ(w.Code(), c.status);
        // An empty text is found in any body, so the empty answer needs its own exact comparison.
        if (c.message.empty()) EXPECT_EQ(w.Body(), "");
        else EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
    }
    // Read before bob's two creations below. A size of 1 means that no refused request stored a
    // project, and the description shows that "Taken" was not overwritten.
    auto all = projects->ListAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().Description, "the first");

    // Another owner may use the name.
    EXPECT_EQ(post("inputProjectName=Taken" + vis, &bob).Code(), 200);
    // The longest folder name the file system takes.
    EXPECT_EQ(post("inputProjectName=" + std::string(255, 'p') + vis, &bob).Code(), 200);
}

TEST_F(ProjectPostTest, StoreFailureIsAnswered) {
    // The failure hits the save itself, after the name checks have passed.
    projects->FailNext(fakes::Projects::Op::Add, domain::errs::Error("disk full"));
    auto w = post("inputProjectName=Fine+name&optionsProjectVisibility=internal", &alice);
    EXPECT_EQ(w.Code(), 500);
    // The apostrophe is escaped for HTML in the error page.
    EXPECT_NE(w.Body().find("Couldn&#39;t create project."), std::string::npos) << w.Body();
    // The header is set after a successful save, so a failed creation must not announce a new
    // name.
    EXPECT_EQ(w.Header().Get("newName"), "");
}

// The first creation's save blocks while a second creation of the same name (or of a name that
// gives the same data folder) starts. The second must not look the name up before the first is
// stored; it is then refused and the first stays as it was.
TEST_F(ProjectPostTest, ConcurrentCreationsOfOneName) {
    // Stands between the handler and the fake as adder and existence checker. The first Add stops
    // until the test releases it, and each Exists call is counted before it is passed on. The
    // lister is not wrapped.
    class gate final : public store::ProjectAdder, public domain::id::ProjectExistenceChecker {
    public:
        explicit gate(std::shared_ptr<fakes::Projects> p) : p_(std::move(p)) {}
        store::Status Add(const domain::project::Project& project) override {
            // mu guards the counters and both flags, which the handler threads and the test thread
            // share.
            std::unique_lock lock(mu);
            if (++adds == 1) {
                inFirst = true;
                cv.notify_all();
                // wait_for gives mu back while it waits, so Exists can still count. The limit of
                // 20 seconds keeps a failing test from hanging forever.
                cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
            }
            // The fake is called without mu, so a slow save does not block the counters.
            lock.unlock();
            return p_->Add(project);
        }
        std::expected<bool, domain::errs::Error> Exists(const domain::id::ProjectID& id) override {
            {
                std::lock_guard lock(mu);
                ++checks;
            }
            cv.notify_all();
            return p_->Exists(id);
        }
        std::mutex mu;
        std::condition_variable cv;
        int adds = 0, checks = 0;
        bool inFirst = false, release = false;

    private:
        std::shared_ptr<fakes::Projects> p_;
    };
    // The first pair is refused by the existence check. In the second the names differ and only
    // the shared folder "sec-ret" gives the clash.
    const std::pair<std::string, std::string> names[] = {{"Same name", "Same name"}, {"sec.ret", "sec-ret"}};
    for (const auto& [firstName, secondName] : names) {
        SCOPED_TRACE(secondName);
        // A new gate for each pair starts the counters at 0 and the flags at false; the fake
        // behind it keeps the projects of the pair before.
        auto g = std::make_shared<gate>(projects);
        auto h = Serve(std::make_shared<ProjectPost>(g, g, projects));

        http::ResponseRecorder first, second;
        std::thread a([&] {
            auto r = form("inputProjectName=" + http::QueryEscape(firstName) +
                              "&inputProjectDesc=first&optionsProjectVisibility=public",
                          &alice);
            first = http::Serve(*h, r);
        });
        int checksWhileFirstSaves = 0;
        {
            std::unique_lock lock(g->mu);
            // Once inFirst is set, the first request has done its existence check and stands
            // inside Add, still holding the lock of alice's names.
            ASSERT_TRUE(g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->inFirst; }));
        }
        // Started only now, so it is certain which of the two requests comes first.
        std::thread b([&] {
            auto r = form("inputProjectName=" + http::QueryEscape(secondName) +
                              "&inputProjectDesc=second&optionsProjectVisibility=private",
                          &alice);
            second = http::Serve(*h, r);
        });
        {
            // Gives an unguarded second request the time to look the name up; a guarded one never does.
            std::unique_lock lock(g->mu);
            // Ends early if a second check is counted. When the lock works the condition stays
            // false and the full 300 milliseconds pass.
            g->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return g->checks > 1; });
            checksWhileFirstSaves = g->checks;
            // Set under mu, so the change cannot slip in between the waiting thread's test of the
            // flag and its sleep.
            g->release = true;
        }
        g->cv.notify_all();
        // Both responses are written by the threads, so they may be read only after the joins.
        a.join();
        b.join();

        // The one check is the first request's own; 2 would mean that the second looked the name
        // up during the save.
        EXPECT_EQ(checksWhileFirstSaves, 1);
        EXPECT_EQ(first.Code(), 200);
        EXPECT_EQ(second.Code(), 400);
        EXPECT_NE(second.Body().find("The given name already exists."), std::string::npos);
        auto stored = projects->Get(domain::id::ProjectID(alice.ID(), firstName));
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->Description, "first");
        EXPECT_EQ((*stored)->Visibility, domain::visibility::Public);
        // The second request was refused before it reached Add.
        EXPECT_EQ(g->adds, 1);
        // With equal names this lookup would find the first project, so it makes sense for the
        // second pair alone.
        if (secondName != firstName) {
            EXPECT_FALSE(*projects->Get(domain::id::ProjectID(alice.ID(), secondName)));
        }
    }
}

// A project's data folder is named from its name with "." as "-": names that give the folder of
// another project of the same owner are taken; other owners and other folders are not.
TEST_F(ProjectPostTest, NamesThatShareADataFolder) {
    // The two projects take the folders "sec-ret" and "Web-Shop-2".
    projects->Put(domain::project::NewProject("sec.ret", alice.ID(), "first", domain::visibility::Private));
    projects->Put(domain::project::NewProject("Web-Shop.2", alice.ID(), "first", domain::visibility::Public));
    struct Case {
        const char* name;
        const User* owner;
        int status;
    };
    // "Web.Shop-2", "Web.Shop.2" and "Web-Shop-2" all become "Web-Shop-2" and are refused.
    // "Web-Shop.2.0" becomes "Web-Shop-2-0", and "sec_ret" keeps its underscore, so both are free.
    // Accepted projects stay stored for the later cases but share no folder with them.
    const Case cases[] = {
        {"sec-ret", &alice, 400},      {"Web.Shop-2", &alice, 400}, {"Web.Shop.2", &alice, 400},
        {"Web-Shop-2", &alice, 400},   {"sec-ret", &bob, 200},  // another owner's folder level
        {"sec_ret", &alice, 200},                               // another folder
        {"Web-Shop.2.0", &alice, 200},                          // another folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = post("inputProjectName=" + http::QueryEscape(c.name) + "&optionsProjectVisibility=public", c.owner);
        EXPECT_EQ(w.Code(), c.status) << w.Body();
        if (c.status == 400) {
            EXPECT_NE(w.Body().find("Invalid name"), std::string::npos) << w.Body();
            EXPECT_NE(w.Body().find("The given name already exists."), std::string::npos) << w.Body();
            // No stored project has exactly one of the refused names, so finding one here would
            // mean that the refused request saved it.
            EXPECT_FALSE(*projects->Get(domain::id::ProjectID(c.owner->ID(), c.name))) << "nothing stored";
        }
    }
    auto first = projects->Get(domain::id::ProjectID(alice.ID(), "sec.ret"));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->Description, "first");

    // If the folders in use cannot be listed, the creation must fail and not go on unchecked.
    projects->FailNext(fakes::Projects::Op::ListForOwner, domain::errs::Error("database is locked"));
    auto w = post("inputProjectName=Fresh+name&optionsProjectVisibility=public", &alice);
    EXPECT_EQ(w.Code(), 500);
    EXPECT_FALSE(*projects->Get(domain::id::ProjectID(alice.ID(), "Fresh name")));
}

}  // namespace
}  // namespace qrv::web::handler::creation
