/*
 * Runs the settings store on a database made for each test and looks at two things after each
 * operation: what the table gives back and which record is current in the process. The two may
 * differ, since an update skips empty texts in the table but publishes the record whole. Failures
 * are provoked in the database itself, by a trigger, a taken id or a dropped table.
 */
#include "store/settings_sql.h"

#include <gtest/gtest.h>

#include "domain/contextdomain/contextdomain.h"
#include "store/testutil_test.h"

namespace qrv::store {
namespace {

namespace system = domain::system;
namespace contextdomain = domain::contextdomain;
namespace timeutil = platform::timeutil;

// Gives every stored field except Id a value other than its default, so that a field lost in
// either conversion makes the comparison of whole records fail.
system::SystemSettings Filled() {
    system::SystemSettings s;
    s.IsDisplayGlobalMessage = true;
    s.IsAccessAllowed = true;
    s.IsRegistrationAllowed = true;
    s.IsEmailVerification = true;
    s.IsGlobalMessageExpirationDate = true;
    s.GlobalMessage = "Maintenance tonight";
    s.GlobalMessageType = "system-message-notification";
    s.GlobalMessageTimeStamp = "1552000000000";
    // A whole second, so the date comes back equal although times are stored only to the second.
    s.GlobalMessageExpirationDate = timeutil::Time::FromUnix(1551916800);
    s.GlobalMessageExpirationDateUnix = "1551916800";
    return s;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    // The current settings belong to the process and outlive a test, so each test starts by
    // resetting them.
    void SetUp() override { contextdomain::InitializeContextDomain(); }

    // The order of these members matters: the engine is opened in the install's folder and the
    // store is built from the engine, and destruction runs the other way round.
    testing::TempInstall install;
    sql::Engine e = testing::MigratedEngine(install.root());
    systemSettingsSQL store{e};

    // Makes each later statement of the kind `op`, such as "UPDATE", abort with the text "refused"
    // while reads go on working. The trigger's name is fixed, so one call per database is the
    // limit.
    void refuse(const char* op) {
        auto st = e.Run([&](sql::Session& s) {
            return s.ExecScript(std::string("CREATE TRIGGER refuse BEFORE ") + op +
                                " ON system_settings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        });
        ASSERT_TRUE(st.has_value());
    }
};

TEST_F(SettingsStoreTest, EmptyTableGivesTheEmptyRecordAndInsertGetsId1) {
    auto empty = store.GetSystemSettings();
    ASSERT_TRUE(empty.has_value()) << empty.error().Text();
    EXPECT_EQ(*empty, system::SystemSettings{});

    auto s = Filled();
    ASSERT_TRUE(store.InsertSystemSettings(s).has_value());
    EXPECT_EQ(s.Id, 1);
    // Compared after the insert, so this also shows that the published record has id 1 and not the
    // 0 it came with.
    EXPECT_EQ(*contextdomain::GetGlobalSystemSettings(), s);

    auto read = store.GetSystemSettings();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, s);
}

TEST_F(SettingsStoreTest, UpdateWritesEveryFlagAndKeepsEmptiedTexts) {
    auto s = Filled();
    ASSERT_TRUE(store.InsertSystemSettings(s).has_value());

    // All flags are false and all texts but one are empty: the flags must be written although
    // false is their empty value, the empty texts must be skipped.
    system::SystemSettings off;
    off.Id = 7;  // ignored: the row with id 1 is written
    off.GlobalMessageType = "other";
    ASSERT_TRUE(store.UpdateSystemSettings(off).has_value());
    // The current settings are the record as given, empty message and all.
    EXPECT_EQ(*contextdomain::GetGlobalSystemSettings(), off);

    auto read = store.GetSystemSettings();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Id, 1);
    EXPECT_FALSE(read->IsDisplayGlobalMessage);
    EXPECT_FALSE(read->IsAccessAllowed);
    EXPECT_FALSE(read->IsRegistrationAllowed);
    EXPECT_FALSE(read->IsEmailVerification);
    EXPECT_FALSE(read->IsGlobalMessageExpirationDate);
    EXPECT_EQ(read->GlobalMessageType, "other");
    EXPECT_EQ(read->GlobalMessage, "Maintenance tonight");
    EXPECT_EQ(read->GlobalMessageTimeStamp, "1552000000000");
    // The zero time counts as empty as well, so the date of the insert is still there.
    EXPECT_TRUE(read->GlobalMessageExpirationDate.Equal(s.GlobalMessageExpirationDate));
    EXPECT_EQ(read->GlobalMessageExpirationDateUnix, "1551916800");

    // After a restart the stored message is current again.
    ASSERT_TRUE(LoadCurrentSettings(e).has_value());
    EXPECT_EQ(contextdomain::GetGlobalSystemSettings()->GlobalMessage, "Maintenance tonight");
    // The message comes from the insert and the flag from the update: the reload shows the merged
    // row, not either record.
    EXPECT_FALSE(contextdomain::GetGlobalSystemSettings()->IsDisplayGlobalMessage);
}

// The update matches no row, which still counts as success because the number of changed rows is
// not examined.
TEST_F(SettingsStoreTest, UpdateWithoutARowStoresNothingButBecomesCurrent) {
    auto s = Filled();
    ASSERT_TRUE(store.UpdateSystemSettings(s).has_value());
    EXPECT_EQ(*contextdomain::GetGlobalSystemSettings(), s);
    EXPECT_EQ(store.GetSystemSettings().value(), system::SystemSettings{});
}

TEST_F(SettingsStoreTest, FailedWritesLeaveTheCurrentSettings) {
    auto s = Filled();
    ASSERT_TRUE(store.InsertSystemSettings(s).has_value());
    auto before = contextdomain::GetGlobalSystemSettings();

    // Only updates are refused, so the insert further down reaches the table and fails for its own
    // reason, the taken id.
    refuse("UPDATE");
    auto changed = Filled();
    changed.GlobalMessage = "changed";
    auto st = store.UpdateSystemSettings(changed);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("refused"), std::string::npos);
    EXPECT_EQ(contextdomain::GetGlobalSystemSettings(), before);

    auto again = s;  // carries id 1, which is taken
    auto dup = store.InsertSystemSettings(again);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(contextdomain::GetGlobalSystemSettings(), before);
    EXPECT_EQ(store.GetSystemSettings().value().GlobalMessage, "Maintenance tonight");
}

TEST_F(SettingsStoreTest, ReadFailureIsReturned) {
    // Without the table the statement itself fails, unlike on an empty table, where the read
    // succeeds with an empty record.
    auto st = e.Run([](sql::Session& s) { return s.ExecScript("DROP TABLE system_settings;"); });
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(store.GetSystemSettings().has_value());
    EXPECT_FALSE(LoadCurrentSettings(e).has_value());
}

}  // namespace
}  // namespace qrv::store
