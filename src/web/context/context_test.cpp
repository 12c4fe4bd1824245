/*
 * Tests what a template context holds for different requests, how it refuses a key given twice,
 * and that data handed out does not change later. Requests are made by hand and their record is
 * filled in directly, so no authentication stage runs. The log sink and the system settings are
 * shared by the whole process, so the tests that change them put them back.
 */
#include "web/context/context.h"

#include <thread>

#include <gtest/gtest.h>

#include "domain/contextdomain/contextdomain.h"
#include "domain/project/project.h"
#include "platform/log/log.h"
#include "web/context/requestcontext.h"

namespace qrv::web::context {
namespace {

namespace project = qrv::domain::project;
namespace user = qrv::domain::user;

// Collects log lines while it lives. The sink holds a plain pointer to this object, so it must
// stay at its address, and the destructor removes the sink before that pointer goes stale.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        platform::log::SetSink(
            [](std::string_view line, void* self) { static_cast<LogCapture*>(self)->lines.emplace_back(line); }, this);
    }
    ~LogCapture() { platform::log::SetSink(nullptr, nullptr); }
};

// The project is public, so that someone who is no member may see it but not execute.
std::shared_ptr<project::Project> publicProjectWithMember(const std::string& member) {
    auto p = std::make_shared<project::Project>(
        project::NewProject("Demo", domain::id::ActorID("owner"), "", domain::visibility::Public));
    p->AddMember(domain::id::ActorID(member), "Tester");
    return p;
}

// The first fields describe who asks; signedIn, member, display and execute are the expected
// results.
struct Case {
    const char* name;
    const char* user;  // nullptr: anonymous
    bool withProject;
    bool signedIn;
    bool member;
    bool display;
    bool execute;
};

TEST(Context, UserInformationByWhoAsks) {
    const Case cases[] = {
        {"anonymous on a public project", nullptr, true, false, false, true, false},
        {"signed-in non-member", "bob", true, true, false, true, false},
        {"member", "ann", true, true, true, true, true},
        {"no project", "ann", false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http::NewRequest("GET", "/owner/Demo/");
        auto& rc = context::Of(r);
        // Without this mark the request would get only "SignedIn" (false), whatever user and
        // project are set below.
        rc.AuthRan = true;
        if (c.user) rc.User = std::make_shared<user::User>(user::User{.DisplayName = "X", .Name = c.user});
        if (c.withProject) rc.Project = publicProjectWithMember("ann");
        auto ctx = New().WithUserInformation(r);
        EXPECT_EQ(ctx.Get("SignedIn").AsBool(), c.signedIn);
        // An anonymous visitor has the "User" key with a Null value, so both Has and IsNull are
        // checked.
        EXPECT_EQ(ctx.Get("User").IsNull(), c.user == nullptr);
        EXPECT_TRUE(ctx.Has("User"));
        EXPECT_EQ(ctx.Get("Member").AsBool(), c.member);
        EXPECT_EQ(ctx.Get("ProjectPermissions").Get("DisplayProject").AsBool(), c.display);
        EXPECT_EQ(ctx.Get("ProjectPermissions").Get("Execute").AsBool(), c.execute);
        EXPECT_EQ(ctx.Get("version").AsString(), "1.6.0-1");
        EXPECT_TRUE(ctx.Has("SystemSettings"));
    }
}

// The settings' view is kept between pages, but a page after a change shows the new settings.
TEST(Context, SystemSettingsAsLastSet) {
    // Setting "second" twice covers a change to equal content. Each text is read twice, so the
    // second read comes after a view was already kept for it.
    for (const char* message : {"first", "second", "second"}) {
        domain::system::SystemSettings s;
        s.GlobalMessage = message;
        domain::contextdomain::SetGlobalSystemSettings(s);
        EXPECT_EQ(New().Get("SystemSettings").Get("GlobalMessage").AsString(), message);
        EXPECT_EQ(New().Get("SystemSettings").Get("GlobalMessage").AsString(), message);
    }
    // A change made on another thread reaches this thread's next page.
    std::thread([] {
        // This thread has its own kept view, separate from that of the main thread. The join makes
        // sure the change is done before the main thread reads.
        domain::system::SystemSettings s;
        s.GlobalMessage = "elsewhere";
        domain::contextdomain::SetGlobalSystemSettings(s);
    }).join();
    EXPECT_EQ(New().Get("SystemSettings").Get("GlobalMessage").AsString(), "elsewhere");
    // Puts the default settings back for the tests that follow.
    domain::contextdomain::SetGlobalSystemSettings(domain::system::SystemSettings{});
    EXPECT_EQ(New().Get("SystemSettings").Get("GlobalMessage").AsString(), "");
}

TEST(Context, RequestWithoutAuthenticationGetsOnlySignedInAndALogLine) {
    LogCapture log;
    auto r = http::NewRequest("GET", "/about");
    auto ctx = New().WithUserInformation(r);
    EXPECT_FALSE(ctx.Get("SignedIn").AsBool());
    EXPECT_TRUE(ctx.Has("SignedIn"));
    EXPECT_FALSE(ctx.Has("User"));
    EXPECT_FALSE(ctx.Has("ProjectPermissions"));
    // The request dump contains line breaks but arrives as one log line.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("Recieved request with no signed in user attached to it. Assuming user is not signed "
                                "in.\nRequest was:\nGET /about HTTP/1.1"),
              std::string::npos);
}

TEST(Context, WithAddsOnceSkipsNoneOfNoKindAndKeepsNull) {
    LogCapture log;
    auto ctx = New();
    // std::nullopt leaves "B" out, while the Null value makes "C" a present key.
    ctx.With("A", tmpl::Value(1)).With("B", std::nullopt).With("C", tmpl::Value());
    EXPECT_EQ(ctx.Get("A").AsInt(), 1);
    EXPECT_FALSE(ctx.Has("B"));
    EXPECT_TRUE(ctx.Has("C"));
    ctx.With("B", tmpl::Value("later"));  // never added before, so allowed
    try {
        ctx.With("A", tmpl::Value(2));
        FAIL() << "a second value for one key must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Context error: Tried adding a value with key 'A' that already existed: Value 1 would be overriden "
            "by value 2!");
    }
    // New() has added "version" already, so a page cannot set it again.
    EXPECT_THROW(ctx.With("version", tmpl::Value("x")), std::runtime_error);
    auto r = http::NewRequest("GET", "/");
    context::Of(r).AuthRan = true;
    ctx.WithUserInformation(r);
    // The second call already fails at "SignedIn", the first key it adds.
    EXPECT_THROW(ctx.WithUserInformation(r), std::runtime_error);
    // The refused additions left the first value in place.
    EXPECT_EQ(ctx.Get("A").AsInt(), 1);
}

// The data handed to a template shares the context's keys; a key added later reaches neither
// that data nor a copy of the context made before.
TEST(Context, DataHandedOutStaysAsItWas) {
    auto ctx = New();
    ctx.With("A", tmpl::Value(1));
    const tmpl::Value before = ctx.Data();
    const Context copy = ctx;
    // At this point before, copy and ctx share one map, so this addition goes to a new map that
    // only ctx holds.
    ctx.With("B", tmpl::Value(2));
    EXPECT_TRUE(before.Find("A"));
    EXPECT_FALSE(before.Find("B"));
    EXPECT_FALSE(copy.Has("B"));
    EXPECT_EQ(ctx.Data().Get("B").AsInt(), 2);
    EXPECT_EQ(ctx.Data().FieldCount(), before.FieldCount() + 1);

    // The move takes the map away from ctx, which is then assigned a new context before it is used
    // again.
    Context moved = std::move(ctx);
    EXPECT_TRUE(moved.Has("B"));
    ctx = Context();
    EXPECT_EQ(ctx.Data().kind(), tmpl::Kind::Map);  // an empty context is an empty map
    EXPECT_FALSE(ctx.Has("A"));
    // The first key of an empty context makes a new map, so "A" counts as not yet added.
    ctx.With("A", tmpl::Value(3));
    EXPECT_EQ(ctx.Get("A").AsInt(), 3);
}

}  // namespace
}  // namespace qrv::web::context
