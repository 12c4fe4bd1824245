/*
 * Races threads against each other on one migrated engine in a temporary installation, to check
 * that simultaneous writes neither fail nor get lost and that a contested name or address goes to
 * a single account. The threads count themselves in on an atomic and spin until the last has
 * arrived, so their first store calls fall close together. Workers note errors as text in a list
 * guarded by a mutex; the main thread joins them, reports the texts and only then reads the
 * database back.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/contextdomain/contextdomain.h"
#include "store/settings_sql.h"
#include "store/testutil_test.h"
#include "store/users_sql.h"

namespace qrv::store {
namespace {

using domain::id::ActorID;

// Many writers at once: every operation must wait its turn rather than fail with the
// database's busy failure, and nothing written may be lost.
TEST(ConcurrencyTest, SixteenThreadsWriteUsersAndSettingsAtOnce) {
    testing::TempInstall install;
    sql::Engine e = testing::MigratedEngine(install.root());
    domain::contextdomain::InitializeContextDomain();
    {
        // The row is inserted before the threads start because they only update settings; the
        // count of one row near the end of the test rests on this.
        domain::system::SystemSettings first;
        first.GlobalMessage = "start";
        ASSERT_TRUE(systemSettingsSQL(e).InsertSystemSettings(first).has_value());
    }

    constexpr int kThreads = 16;
    constexpr int kUsersPerThread = 2;
    constexpr int kSettingsPerThread = 4;
    std::mutex mu;
    std::vector<std::string> failures;
    std::atomic<int> ready{0};
    auto fail = [&](std::string text) {
        std::lock_guard lock(mu);
        failures.push_back(std::move(text));
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference, which holds because the threads are joined before these
        // locals end.
        threads.emplace_back([&, t] {
            usersSQL users(e);
            systemSettingsSQL settings(e);
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kUsersPerThread; ++i) {
                domain::user::PasswordUser u;
                u.Name = "user-" + std::to_string(t) + "-" + std::to_string(i);
                u.Email = u.Name + "@example.org";
                u.Password = "pw-" + u.Name;
                if (auto st = users.Add(u); !st) fail(st.error().Text());
                domain::system::SystemSettings s;
                s.IsDisplayGlobalMessage = (i % 2) == 0;
                s.GlobalMessage = "from " + u.Name;
                if (auto st = settings.UpdateSystemSettings(s); !st) fail(st.error().Text());
            }
            domain::user::PasswordUser fresh;
            fresh.Name = "new-" + std::to_string(t);
            fresh.Password = "pw";
            // AddNew answers on two levels: no value means the database call failed, false means
            // the name was taken. The name holds the thread number and is used once, so false is a
            // failure here.
            auto added = users.AddNew(fresh);
            if (!added) fail(added.error().Text());
            else if (!*added) fail("AddNew refused " + fresh.Name);
            // These rounds are each thread's last settings writes. Whichever thread writes last
            // overall therefore leaves a text starting with "round ", never one starting with
            // "from ".
            for (int i = 0; i < kSettingsPerThread; ++i) {
                domain::system::SystemSettings s;
                s.GlobalMessage = "round " + std::to_string(t) + "/" + std::to_string(i);
                if (auto st = settings.UpdateSystemSettings(s); !st) fail(st.error().Text());
                // Another thread may have written since the update above, so only the success of
                // the read is checked, not its text.
                auto read = settings.GetSystemSettings();
                if (!read) fail(read.error().Text());
            }
            std::string mine = "user-" + std::to_string(t) + "-0";
            auto v = users.Validate(mine, "pw-" + mine);
            if (!v) fail(v.error().Text());
            else if (!v->has_value()) fail("sign-in failed for " + mine);
        });
    }
    for (auto& th : threads) th.join();

    for (const auto& f : failures) ADD_FAILURE() << f;
    auto list = usersSQL(e).List();
    ASSERT_TRUE(list.has_value());
    // 16 threads with 2 + 1 users each give 48 rows; a smaller number would mean a lost insert.
    EXPECT_EQ(list->size(), std::size_t{kThreads * (kUsersPerThread + 1)});
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kUsersPerThread; ++i) {
            std::string name = "user-" + std::to_string(t) + "-" + std::to_string(i);
            auto got = usersSQL(e).Get(ActorID(name));
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(got->has_value()) << name;
        }
    }
    // The 16 × (2 + 4) = 96 updates must all have gone to the one row inserted at the start.
    auto rows = e.Run([](sql::Session& s) { return s.Rows("SELECT COUNT(*), MIN(id), MAX(id) FROM system_settings"); });
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->front().Get<std::int64_t>(0).value(), 1);
    auto stored = systemSettingsSQL(e).GetSystemSettings();
    ASSERT_TRUE(stored.has_value());
    // rfind with position 0 looks for the text only at the very start, so a result of 0 means the
    // message begins with "round ".
    EXPECT_EQ(stored->GlobalMessage.rfind("round ", 0), 0u) << stored->GlobalMessage;
    auto integrity = e.Run([](sql::Session& s) { return s.Rows("PRAGMA integrity_check"); });
    ASSERT_TRUE(integrity.has_value());
    EXPECT_EQ(integrity->front().Get<std::string>(0).value(), "ok");
}

// Two registrations of one name at the same time: exactly one account is made, and the other
// is told the name is taken instead of replacing it.
TEST(ConcurrencyTest, OnlyOneOfSimultaneousInsertsOfANameWins) {
    testing::TempInstall install;
    sql::Engine e = testing::MigratedEngine(install.root());
    constexpr int kThreads = 6;
    std::atomic<int> ready{0}, won{0}, refused{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            domain::user::PasswordUser u;
            u.Name = "same";
            u.Email = "mail-" + std::to_string(t);
            u.Password = "pw-" + std::to_string(t);
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            auto r = usersSQL(e).AddNew(u);
            if (!r) {
                std::lock_guard lock(mu);
                failures.push_back(r.error().Text());
            } else if (*r) {
                won.fetch_add(1);
            } else {
                refused.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    auto got = usersSQL(e).Get(ActorID("same"));
    ASSERT_TRUE(got.has_value() && got->has_value());
    // "mail-" has five characters, so "mail-3" leaves "3" and the password to try is "pw-3". If a
    // loser had overwritten part of the row, the address and the password would come from
    // different threads.
    std::string winner = (*got)->Email.substr(5);
    auto v = usersSQL(e).Validate("same", "pw-" + winner);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->has_value()) << "the stored account keeps the winner's password";
}

// Registrations of one name, or of one address under different names, at the same time:
// exactly one account is made and every other one is told what was taken.
TEST(ConcurrencyTest, OnlyOneOfSimultaneousRegistrationsWins) {
    // One race: sameName chooses whether the threads share the name or the address, and refusal is
    // the only answer a loser may get.
    struct Race {
        const char* what;
        bool sameName;
        Registration refusal;
    };
    for (const Race race :
         {Race{"one name", true, Registration::NameTaken}, Race{"one address", false, Registration::EmailTaken}}) {
        SCOPED_TRACE(race.what);
        // Each race gets its own database, so the account of the first cannot refuse or be counted
        // in the second.
        testing::TempInstall install;
        sql::Engine e = testing::MigratedEngine(install.root());
        constexpr int kThreads = 6;
        std::atomic<int> ready{0}, won{0}, refused{0};
        std::mutex mu;
        std::vector<std::string> failures;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                domain::user::PasswordUser u;
                u.Name = race.sameName ? "same" : "user-" + std::to_string(t);
                u.Email = race.sameName ? "mail-" + std::to_string(t) : "same@example.org";
                u.Password = "pw-" + std::to_string(t);
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                auto r = usersSQL(e).Register(u);
                std::lock_guard lock(mu);
                if (!r) failures.push_back(r.error().Text());
                else if (*r == Registration::Added) won.fetch_add(1);
                else if (*r == race.refusal) refused.fetch_add(1);
                else failures.push_back("refused for the wrong reason: " + u.Name);
            });
        }
        for (auto& th : threads) th.join();
        for (const auto& f : failures) ADD_FAILURE() << f;
        EXPECT_EQ(won.load(), 1);
        EXPECT_EQ(refused.load(), kThreads - 1);
        auto list = usersSQL(e).List();
        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), 1u);
        // The field that differs between the threads names the winner; "mail-" and "user-" are
        // both five characters long, so the same cut serves both races.
        const std::string n = race.sameName ? list->front().Email.substr(5) : list->front().Name.substr(5);
        auto v = usersSQL(e).Validate(list->front().Name, "pw-" + n);
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(v->has_value()) << "the stored account keeps the winner's password";
    }
}

}  // namespace
}  // namespace qrv::store
