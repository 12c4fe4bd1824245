/*
 * Checks the system settings form on its own and then the handler that saves it. Most tests start
 * from one complete form, formWith, and change just the fields they are about, so an expected
 * problem or value can be traced to that change. The form tests call the reader directly, without
 * a user or a store. The handler tests send the same forms as a given user and look at the answer,
 * at the record in the fake store and at how often it was inserted or updated.
 */
#include "web/handler/update/systemsettings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/contextdomain/contextdomain.h"
#include "store/fakes/fakes.h"
#include "web/handler/shared/handlertest_test.h"
#include "web/templates/templates.h"

namespace qrv::web::handler::update {
namespace {

namespace fakes = qrv::store::fakes;
using domain::user::User;
using Values = std::vector<std::pair<std::string, std::string>>;

// Keys and values are escaped, so a "&" or "=" inside a message cannot split the body into further
// fields. The pairs keep their order.
std::string encode(const Values& values) {
    std::string body;
    for (const auto& [k, v] : values) {
        if (!body.empty()) body += '&';
        body += http::QueryEscape(k) + "=" + http::QueryEscape(v);
    }
    return body;
}

// A complete form; `change` replaces or (with an empty key) removes values.
Values formWith(const Values& change = {}) {
    Values v{{"globalMessage", "Maintenance tonight"},
             {"globalMessageType", "system-message-warning"},
             {"isDisplayMessage", "true"},
             {"isGlobalMessageExpirationDate", "true"},
             {"isAccessAllowed", "true"},
             {"isRegistrationAllowed", "false"},
             {"isEmailVerification", "1"},
             {"globalMessageTimeStamp", "2019-12-01T10:00:00Z"},
             {"globalMessageExpirationDateUnix", "1577836800"},
             {"globalMessageExpirationDate", "12/31/2019"}};
    // Each change first removes the old pair, so a key does not end up in the body twice. The
    // value "<absent>" leaves the field out altogether, while an empty value is sent as an empty
    // field.
    for (const auto& [key, value] : change) {
        std::erase_if(v, [&](const auto& kv) { return kv.first == key; });
        if (value != "<absent>") v.emplace_back(key, value);
    }
    return v;
}

// A form that can be read gives an empty list, so the rows can compare good and bad forms in the
// same way.
std::vector<std::string> problemsOf(const Values& values) {
    auto r =
        http::NewRequest("PUT", "/settings", encode(values), {{"Content-Type", "application/x-www-form-urlencoded"}});
    auto read = ReadSystemSettingsForm(r);
    return read ? std::vector<std::string>{} : read.error();
}

TEST(SystemSettingsForm, Problems) {
    struct Case {
        const char* what;
        Values change;
        std::vector<std::string> problems;
    };
    const std::string threeBytes = "\xE2\x82\xAC";  // €
    std::string hundredEuros;
    // 100 letters but 300 bytes: a limit that counted letters would let this message pass.
    for (int i = 0; i < 100; ++i) hundredEuros += threeBytes;
    // The lists are compared whole, so the order matters too: message, flags, then date. A missing
    // flag is a problem of its own and is not read as false. Month and day need two digits and the
    // year four, and 02/30/2020 fails although it has the right shape, because there is no such
    // day.
    const Case cases[] = {
        {"a complete form", {}, {}},
        {"250 bytes", {{"globalMessage", std::string(250, 'a')}}, {}},
        {"251 bytes", {{"globalMessage", std::string(251, 'a')}}, {"GlobalMessage is too long"}},
        {"100 letters of three bytes", {{"globalMessage", hundredEuros}}, {"GlobalMessage is too long"}},
        {"no flags at all",
         {{"isDisplayMessage", "<absent>"},
          {"isGlobalMessageExpirationDate", "<absent>"},
          {"isAccessAllowed", "<absent>"},
          {"isRegistrationAllowed", "<absent>"},
          {"isEmailVerification", "<absent>"}},
         {"DisplayGlobalMessage is not a boolean", "UseExpirationDate is not a boolean",
          "AccessAllowed is not a boolean", "RegistrationAllowed is not a boolean",
          "EmailVerification is not a boolean"}},
        {"a flag spelled yes", {{"isAccessAllowed", "yes"}}, {"AccessAllowed is not a boolean"}},
        {"the date 1/5/2020", {{"globalMessageExpirationDate", "1/5/2020"}}, {"ExpirationDate is not a valid date"}},
        {"the date 12/31/19", {{"globalMessageExpirationDate", "12/31/19"}}, {"ExpirationDate is not a valid date"}},
        {"the date 2019-12-31",
         {{"globalMessageExpirationDate", "2019-12-31"}},
         {"ExpirationDate is not a valid date"}},
        {"the date 02/30/2020",
         {{"globalMessageExpirationDate", "02/30/2020"}},
         {"ExpirationDate is not a valid date"}},
        {"everything at once",
         {{"globalMessage", std::string(300, 'x')}, {"isEmailVerification", ""}, {"globalMessageExpirationDate", "x"}},
         {"GlobalMessage is too long", "EmailVerification is not a boolean", "ExpirationDate is not a valid date"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(problemsOf(formWith(c.change)), c.problems);
    }
    EXPECT_EQ(ProblemList({"A"}), " - A");
    EXPECT_EQ(ProblemList({"A", "B", "C"}), " - A\n - B\n - C");
}

TEST(SystemSettingsForm, Values) {
    // After a failed read the lambda notes the failure and returns default settings, so the checks
    // below never reach into a result that holds no value.
    auto read = [](const Values& v) {
        auto r =
            http::NewRequest("PUT", "/settings", encode(v), {{"Content-Type", "application/x-www-form-urlencoded"}});
        auto s = ReadSystemSettingsForm(r);
        EXPECT_TRUE(s.has_value());
        return s ? *s : domain::system::SystemSettings{};
    };
    // The message is stored with its surrounding spaces; nothing trims it.
    auto s = read(formWith({{"globalMessage", "  spaced "}}));
    EXPECT_EQ(s.GlobalMessage, "  spaced ") << "as sent";
    EXPECT_EQ(s.GlobalMessageType, "system-message-warning");
    EXPECT_TRUE(s.IsDisplayGlobalMessage);
    EXPECT_TRUE(s.IsGlobalMessageExpirationDate);
    EXPECT_TRUE(s.IsAccessAllowed);
    EXPECT_FALSE(s.IsRegistrationAllowed);
    EXPECT_TRUE(s.IsEmailVerification);
    // The time stamp and the Unix value are kept as the text that was sent; of the three date
    // fields, just the expiration date is parsed.
    EXPECT_EQ(s.GlobalMessageTimeStamp, "2019-12-01T10:00:00Z");
    EXPECT_EQ(s.GlobalMessageExpirationDateUnix, "1577836800");
    EXPECT_TRUE(s.GlobalMessageExpirationDate.Equal(platform::timeutil::Time::FromCivil({2019, 12, 31})));
    // The reader leaves the Id at 0; the handler fills it in from the stored record.
    EXPECT_EQ(s.Id, 0);

    // formWith still sends both flags as true here, so the missing message and the missing date
    // are what turn them off.
    s = read(formWith({{"globalMessage", ""}, {"globalMessageType", ""}, {"globalMessageExpirationDate", ""}}));
    EXPECT_FALSE(s.IsDisplayGlobalMessage) << "nothing to show";
    EXPECT_FALSE(s.IsGlobalMessageExpirationDate) << "no date to expire on";
    EXPECT_TRUE(s.GlobalMessageExpirationDate.IsZero());
    EXPECT_EQ(s.GlobalMessageType, "system-message-notification");
}

// Runs the handler over a fake settings store. The global settings outlive a single test, so they
// are reset before and after each one; otherwise a saved message could show up in the pages of a
// later test.
class SystemSettingsPutTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlertest::UseRealTemplates();
        domain::contextdomain::SetGlobalSystemSettings(domain::system::SystemSettings{});
    }
    void TearDown() override { domain::contextdomain::SetGlobalSystemSettings(domain::system::SystemSettings{}); }

    // The handler is made anew for each request while the store stays, so a second save finds the
    // record of the first. Without a user in `as` the request is anonymous.
    http::ResponseRecorder put(const Values& values, const std::optional<User>& as) {
        auto r = http::NewRequest("PUT", "/settings", encode(values),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
        handlertest::Authenticated(r, as);
        return http::Serve(*Serve(std::make_shared<SystemSettingsPut>(settings)), r);
    }

    std::shared_ptr<fakes::SystemSettings> settings = std::make_shared<fakes::SystemSettings>();
    // The difference between the two users that counts for the handler is IsAdmin.
    User admin{.DisplayName = "Root", .Name = "root", .Email = "", .RegistrationDate = {}, .IsAdmin = true};
    User bob{.DisplayName = "Bob", .Name = "bob", .Email = "", .RegistrationDate = {}, .IsAdmin = false};
};

// The first save inserts the record, every later one updates it; each becomes the settings of
// every page.
TEST_F(SystemSettingsPutTest, InsertsThenUpdates) {
    auto w = put(formWith(), admin);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(settings->Calls(fakes::SystemSettings::Op::InsertSystemSettings), 1);
    EXPECT_EQ(settings->Calls(fakes::SystemSettings::Op::UpdateSystemSettings), 0);
    auto stored = settings->GetSystemSettings().value();
    // The Id given on insert is what turns the next save into an update.
    EXPECT_NE(stored.Id, 0);
    EXPECT_EQ(stored.GlobalMessage, "Maintenance tonight");

    ASSERT_EQ(put(formWith({{"globalMessage", "Back again"}, {"isDisplayMessage", "false"}}), admin).Code(), 200);
    EXPECT_EQ(settings->Calls(fakes::SystemSettings::Op::InsertSystemSettings), 1);
    EXPECT_EQ(settings->Calls(fakes::SystemSettings::Op::UpdateSystemSettings), 1);
    auto again = settings->GetSystemSettings().value();
    // The form has no Id, so an equal one shows that the handler took it over from the stored
    // record.
    EXPECT_EQ(again.Id, stored.Id);
    EXPECT_EQ(again.GlobalMessage, "Back again");
    EXPECT_FALSE(again.IsDisplayGlobalMessage);
}

// The rows share one store and none of them may write to it, so the store is checked once, after
// the last row.
TEST_F(SystemSettingsPutTest, RefusedWithoutAChange) {
    struct Case {
        const char* what;
        Values values;
        std::optional<User> as;
        int status;
        std::string body;  // a part of it
    };
    // The row "no flags" does without formWith, so all five flags are missing and reported in the
    // order they are read. The missing date adds no line, as a form may go without one.
    const Case cases[] = {
        {"a user who is no administrator", formWith(), bob, 403, "Unauthorized"},
        {"anonymous", formWith(), std::nullopt, 403, "Unauthorized"},
        {"a problem", formWith({{"globalMessage", std::string(251, 'a')}}), admin, 400, " - GlobalMessage is too long"},
        {"no flags",
         {{"globalMessage", "x"}},
         admin,
         400,
         " - DisplayGlobalMessage is not a boolean\n - UseExpirationDate is not a boolean\n - AccessAllowed is not a "
         "boolean\n - RegistrationAllowed is not a boolean\n - EmailVerification is not a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = put(c.values, c.as);
        EXPECT_EQ(w.Code(), c.status);
        // A problem list is the whole body and has to match exactly; the refusal of a user is only
        // searched for the word.
        if (c.status == 400) {
            EXPECT_EQ(w.Body(), c.body);
        } else {
            EXPECT_NE(w.Body().find(c.body), std::string::npos) << w.Body();
        }
    }
    // The two counts are added up, so a single write of either kind in any row would show.
    EXPECT_EQ(settings->Calls(fakes::SystemSettings::Op::InsertSystemSettings) +
                  settings->Calls(fakes::SystemSettings::Op::UpdateSystemSettings),
              0);
    // Id 0 is what the store reports while no record has been saved.
    EXPECT_EQ(settings->GetSystemSettings().value().Id, 0);
}

// The first round fails on reading, before anything is written. The second round therefore still
// finds Id 0 and goes on to the insert, where its own failure is waiting.
TEST_F(SystemSettingsPutTest, StoreFailures) {
    using Op = fakes::SystemSettings::Op;
    for (Op op : {Op::GetSystemSettings, Op::InsertSystemSettings}) {
        SCOPED_TRACE(static_cast<int>(op));
        settings->FailNext(op, domain::errs::Error("disk full"));
        auto w = put(formWith(), admin);
        // A store error is answered with 500 and a general text, unlike a problem in the form,
        // which gives 400 and its list.
        EXPECT_EQ(w.Code(), 500);
        EXPECT_NE(w.Body().find("Not yet recognized error!"), std::string::npos);
    }
}

}  // namespace
}  // namespace qrv::web::handler::update
