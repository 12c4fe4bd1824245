/*
 * Sends registration forms to RegisterPost as a chosen user and checks each result from two sides,
 * the answer and the fake user store behind the handler. The store starts with an administrator,
 * an ordinary user and an owner that is no user, which gives the collision tests something to run
 * into. The rows of a table share one fixture, so an account registered by one row is still there
 * for the next, and rows meant to succeed need names of their own. The counts of Register calls
 * show that the handler turned the other requests away before asking the store.
 */
#include "web/handler/creation/user.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/fakes/fakes.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::creation {
namespace {

namespace fakes = qrv::store::fakes;
using domain::user::User;

User person(std::string name, std::string email, bool admin = false) {
    User u;
    // The display name is built before the name is moved away; the other order would read an
    // emptied string.
    u.DisplayName = "Display " + name;
    u.Name = std::move(name);
    u.Email = std::move(email);
    u.IsAdmin = admin;
    return u;
}

// Builds a form body, with '&' before every pair but the first. Keys and values are escaped, since
// a name such as a run of '%' or one with raw bytes would otherwise not arrive as written.
std::string form(std::initializer_list<std::pair<std::string, std::string>> values) {
    std::string body;
    for (const auto& [k, v] : values) {
        if (!body.empty()) body += '&';
        body += http::QueryEscape(k) + "=" + http::QueryEscape(v);
    }
    return body;
}

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        // The passwords given here let a later test prove that a refused registration left bob's
        // unchanged.
        users->Put(admin, "admin-pw");
        users->Put(bob, "bob-pw");
        // Takes the name "testers" without a user behind it: registering it must collide, yet a
        // look-up for a user of that name finds none.
        users->PutOtherOwner("testers");
    }

    // A registration by the user (none: anonymous) with the form values given.
    http::ResponseRecorder post(const std::optional<User>& as, std::string body) {
        auto r = http::NewRequest("POST", "/register", std::move(body),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        handlertest::Authenticated(r, as);
        // Each request gets a new handler, so what lasts from one request to the next lies in
        // users.
        auto h = Serve(std::make_shared<RegisterPost>(users, root));
        return http::Serve(*h, r);
    }
    http::ResponseRecorder post(const std::optional<User>& as, const std::string& name, const std::string& email,
                                const std::string& isAdmin = "") {
        // The blanks are deliberate: those around the display name are to be trimmed, those around
        // the password kept. An empty flag is sent as an empty field, not left out.
        return post(as, form({{"inputDisplayName", "  New Person "},
                              {"inputUserName", name},
                              {"inputEmail", email},
                              {"inputPassword", " pass word "},
                              {"inputIsAdmin", isAdmin}}));
    }

    std::optional<User> stored(const std::string& name) {
        auto u = users->Get(domain::id::ActorID(name));
        // A failing look-up fails the test at this point, so a none returned without that means
        // the account is not there. This keeps the checks for absence from passing on a store
        // error.
        EXPECT_TRUE(u.has_value());
        return u ? *u : std::nullopt;
    }

    // The fixture's members are built before SetUp runs, which then puts admin and bob into this
    // store.
    std::shared_ptr<fakes::Users> users = std::make_shared<fakes::Users>();
    // Two segments are enough here: the name tests use both of them, and also "About" and
    // "about-me", which must not match.
    std::shared_ptr<const RootSegments> root = std::make_shared<RootSegments>(RootSegments{"about", "static"});
    User admin = person("root", "root@example.org", true);
    User bob = person("bob", "bob@example.org");
};

TEST_F(RegisterTest, SignedInUserCreatesAnOrdinaryAccount) {
    auto w = post(bob, "carol anne", "carol@example.org");
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.Header().Get("newAccount"), "carol anne") << "the name goes out unescaped";
    EXPECT_EQ(w.Body(), "");
    auto carol = stored("carol anne");
    ASSERT_TRUE(carol.has_value());
    EXPECT_EQ(carol->DisplayName, "New Person") << "trimmed";
    EXPECT_EQ(carol->Email, "carol@example.org");
    EXPECT_FALSE(carol->IsAdmin);
    EXPECT_FALSE(carol->RegistrationDate.IsZero());
    // The outer value() throws if the store failed; the inner has_value() tells whether the
    // password matched.
    EXPECT_TRUE(users->Validate("carol anne", " pass word ").value().has_value()) << "the password as entered";
}

// Who may ask for which account: only "true" exactly asks for an administrator, and only an
// administrator may ask for one.
TEST_F(RegisterTest, AdministratorFlag) {
    struct Case {
        const char* what;
        std::optional<User> as;
        std::string flag;
        int status;
        std::optional<bool> admin;  // the stored account's flag; none: nothing stored
    };
    const Case cases[] = {
        {"anonymous", std::nullopt, "", 403, std::nullopt},
        {"anonymous asking for an administrator", std::nullopt, "true", 403, std::nullopt},
        {"a user asking for an administrator", bob, "true", 403, std::nullopt},
        {"a user sending True", bob, "True", 201, false},
        {"a user sending 1", bob, "1", 201, false},
        {"an administrator sending true", admin, "true", 201, true},
        {"an administrator sending nothing", admin, "", 201, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Numbered names ("new-1", "new-2" and so on) keep the rows apart, so no row is refused
        // because an earlier one took its name or address.
        const std::string name = "new-" + std::to_string(++n);
        auto w = post(c.as, name, name + "@example.org", c.flag);
        EXPECT_EQ(w.Code(), c.status);
        if (c.status == 403) {
            EXPECT_NE(w.Body().find("Unauthorized"), std::string::npos) << w.Body();
        }
        auto u = stored(name);
        // An account must exist exactly when the row expects a flag. This has to be an ASSERT: the
        // comparison below reads the expected flag, which is set only if this held.
        ASSERT_EQ(u.has_value(), c.admin.has_value());
        if (u) {
            EXPECT_EQ(u->IsAdmin, *c.admin);
        }
    }
    // Four rows expect 201: "True", "1" and the two sent by the administrator.
    EXPECT_EQ(users->Calls(fakes::Users::Op::Register), 4) << "a refused request never reaches the store";
}

// The name is judged first, among every owner; then the address. A refusal leaves the account
// it collided with as it was.
TEST_F(RegisterTest, TakenNamesAndAddresses) {
    struct Case {
        const char* what;
        std::string name, email;
        int status;
        std::string message;
    };
    // With both taken, the message about the name shows which is judged first. The crossed rows
    // try an address as a name and a name as an address. The last row is refused with 400, not
    // 409, because a name of blanks is empty once trimmed.
    const Case cases[] = {
        {"a user's name", "bob", "new@example.org", 409, "Your chosen username is already assigned."},
        {"a user's name with blanks", "  bob ", "new@example.org", 409, "Your chosen username is already assigned."},
        {"a group's name", "testers", "new@example.org", 409, "Your chosen username is already assigned."},
        {"both taken", "bob", "root@example.org", 409, "Your chosen username is already assigned."},
        {"an address", "newcomer", "bob@example.org", 409, "Your chosen email address is already in use."},
        {"an address with blanks", "newcomer", " bob@example.org ", 409,
         "Your chosen email address is already in use."},
        {"a user's address as name", "bob@example.org", "new@example.org", 409,
         "Your chosen username is already assigned."},
        {"a user's name as address", "newcomer", "bob", 409, "Your chosen email address is already in use."},
        {"no name at all", "   ", "x@example.org", 400, "Please choose a user name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An administrator sends these, so no refusal can come from a missing right.
        auto w = post(admin, c.name, c.email, "true");
        EXPECT_EQ(w.Code(), c.status);
        EXPECT_NE(w.Body().find("Registration failed"), std::string::npos) << w.Body();
        EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
        EXPECT_EQ(w.Header().Get("newAccount"), "");
    }
    auto stillBob = stored("bob");
    ASSERT_TRUE(stillBob.has_value());
    // Compares the whole user record; the password is no part of it and is checked through
    // Validate.
    EXPECT_EQ(*stillBob, bob);
    EXPECT_TRUE(users->Validate("bob", "bob-pw").value().has_value()) << "the password is never changed";
    // The address rows use a free name, so an account left half stored by a refusal would show up
    // here.
    EXPECT_FALSE(stored("newcomer").has_value());
    EXPECT_FALSE(stored("testers").has_value());
}

// Names that would not stay the same text on every road (the session cookie, the address of
// the account's projects, its data folder), or that hide characters, are refused before the
// store is asked; stored accounts are not looked at again.
TEST_F(RegisterTest, NamesThatCannotBeRegistered) {
    // 3000 bytes break the folder limit too, but the row expects the message about the session,
    // which shows that this limit is reported first. 256 is one byte past the folder limit, and
    // the row with 255 must pass.
    const std::string fitsNoCookie(3000, 'n');
    const std::string fitsNoFolder(256, 'n');
    struct Case {
        const char* what;
        std::string name, display;
        std::string message;  // empty: registered
    };
    // Neighbouring rows mark where one rule ends and the next begins. The bytes ED A0 80 would
    // encode a surrogate, which UTF-8 forbids, while C2 85 is valid UTF-8 for a control character
    // and gets that message instead. Ninety '%' are short as typed, but escaped to three bytes
    // each they make 270, past the 255 of a folder name. The byte-order mark stands at the front
    // and must be refused, not trimmed away.
    const Case cases[] = {
        {"invalid UTF-8", "victim\xFF", "New", "Your chosen username is not valid UTF-8 text."},
        {"invalid UTF-8 inside", "bad\xFFutf", "New", "Your chosen username is not valid UTF-8 text."},
        {"a surrogate's bytes", "sur\xED\xA0\x80", "New", "Your chosen username is not valid UTF-8 text."},
        {"a line break inside", "two\nlines", "New", "contains a control character."},
        {"a tab inside", "tab\there", "New", "contains a control character."},
        {"a C1 control", "c1\xC2\x85x", "New", "contains a control character."},
        {"a slash", "a/b", "New", "contains the forbidden character '/'."},
        {"a root segment", "about", "New", "is the name of a page of this site."},
        {"another root segment", "static", "New", "is the name of a page of this site."},
        {"too long for a session", fitsNoCookie, "New", "is too long to sign in with."},
        {"too long for a folder", fitsNoFolder, "New", "the folder of its files would pass 255 bytes."},
        {"escapes make it too long for a folder", std::string(90, '%'), "New",
         "the folder of its files would pass 255 bytes."},
        {"a zero-width space", "zero\u200Bwidth", "New", "Your chosen username contains an invisible formatting"},
        {"a right-to-left override", "evil\u202Egnp.exe", "New",
         "Your chosen username contains an invisible formatting"},
        {"a byte-order mark", "\uFEFFbom", "New", "Your chosen username contains an invisible formatting"},
        {"a display name of invalid UTF-8", "fine-one", "Bad\xC3", "Your chosen display name is not valid UTF-8 text."},
        {"a display name with a direction mark", "fine-two", "Name\u200F",
         "Your chosen display name contains an invisible formatting"},
        {"a root segment in another case", "About", "New", ""},
        {"a root segment with more", "about-me", "New", ""},
        {"the longest folder name", std::string(255, 'n'), "New", ""},
        {"letters beyond ASCII", "J\u00fcrgen \u65e5\u672c", "J\u00fcrgen", ""},
        {"a dot and a backslash", "a.b\\c", "New", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The flag is left out altogether, which asks for an ordinary account. The address is
        // empty in every row, and several rows still succeed, so an empty address does not count
        // as taken.
        auto w = post(bob, form({{"inputDisplayName", c.display},
                                 {"inputUserName", c.name},
                                 {"inputEmail", ""},
                                 {"inputPassword", "pw"}}));
        if (c.message.empty()) {
            EXPECT_EQ(w.Code(), 201) << w.Body();
            EXPECT_TRUE(stored(c.name).has_value());
            continue;
        }
        EXPECT_EQ(w.Code(), 400);
        EXPECT_NE(w.Body().find("Registration failed"), std::string::npos) << w.Body();
        EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
        EXPECT_FALSE(stored(c.name).has_value());
    }
    // Five rows have an empty message and are registered; the others must not add to the count.
    EXPECT_EQ(users->Calls(fakes::Users::Op::Register), 5) << "a refused name never reaches the store";
}

// The name and address are valid and free, so the request gets as far as the store and the 500 can
// only come from the failure set here.
TEST_F(RegisterTest, StoreFailure) {
    users->FailNext(fakes::Users::Op::Register, domain::errs::Error("disk full"));
    auto w = post(bob, "carol", "carol@example.org");
    EXPECT_EQ(w.Code(), 500);
    EXPECT_NE(w.Body().find("Registration failed"), std::string::npos);
    EXPECT_NE(w.Body().find("This is our fault."), std::string::npos) << w.Body();
    EXPECT_FALSE(stored("carol").has_value());
}

}  // namespace
}  // namespace qrv::web::handler::creation
