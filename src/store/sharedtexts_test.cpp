/*
 * Checks when SharedTexts makes a text and when it hands out one it has, on a real engine because
 * the engine's count of writes decides what is stale. Each test counts the makings and compares
 * the returned pointers, so equality means one shared copy and not merely equal contents.
 */
#include "store/sharedtexts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/testutil_test.h"

namespace qrv::store {
namespace {

class SharedTextsTest : public ::testing::Test {
protected:
    testing::TempInstall install;
    sql::Engine e = testing::MigratedEngine(install.root());
    // Atomic because the making runs on whichever reader's thread comes first.
    std::atomic<int> made{0};

    // A text that counts its making; "missing" is none, "broken" a failure.
    SharedTexts::Result get(SharedTexts& texts, const std::string& key, std::chrono::milliseconds slow = {}) {
        return texts.Get(e, key, [&]() -> SharedTexts::Result {
            ++made;
            std::this_thread::sleep_for(slow);
            // A null text is a successful result without a text, so callers see a value that holds
            // an empty pointer.
            if (key == "missing") return SharedTexts::Text{};
            if (key == "broken") return std::unexpected(domain::errs::Error("disk gone"));
            return std::make_shared<const std::string>("text of " + key);
        });
    }

    // The update matches no row, yet it moves the engine's write count, and that count is all
    // SharedTexts looks at.
    void write() {
        ASSERT_TRUE(e.Run([](sql::Session& s) -> sql::Status {
            auto n = s.Exec("UPDATE projects SET description = '' WHERE 0");
            if (!n) return std::unexpected(n.error());
            return {};
        }));
    }
};

TEST_F(SharedTextsTest, OneTextUntilAnyWriteAndNothingKeptThatIsNone) {
    SharedTexts texts(1000);
    auto a = get(texts, "a").value();
    EXPECT_EQ(*a, "text of a");
    EXPECT_EQ(get(texts, "a").value(), a) << "the same text, shared";
    EXPECT_EQ(made, 1);
    EXPECT_FALSE(get(texts, "missing").value());
    EXPECT_FALSE(get(texts, "missing").value());
    EXPECT_FALSE(get(texts, "broken"));
    EXPECT_FALSE(get(texts, "broken"));
    // One making for "a", then two each for "missing" and "broken", as neither result is kept.
    EXPECT_EQ(made, 5);
    write();
    EXPECT_EQ(get(texts, "a").value(), a) << "made again after a write, and the same as the one held";
    EXPECT_EQ(made, 6);
}

TEST_F(SharedTextsTest, ATextMadeAfterAWriteIsTheOneReadersHoldWhenEqual) {
    SharedTexts texts(1000);
    // Captured by reference, so assigning to it changes what the next making returns.
    std::string version = "one";
    auto getVersion = [&] {
        return texts.Get(e, "a", [&]() -> SharedTexts::Result {
            ++made;
            return std::make_shared<const std::string>(version);
        });
    };
    auto held = getVersion().value();
    write();
    // The text is made a second time, but `held` keeps the first alive, so the equal new one is
    // dropped in its favour.
    EXPECT_EQ(getVersion().value(), held) << "unchanged by the write: one copy for both readers";
    version = "two";
    write();
    auto changed = getVersion().value();
    EXPECT_EQ(*changed, "two");
    EXPECT_EQ(*held, "one") << "a reader keeps the text it was given";
    EXPECT_EQ(made, 3);
}

TEST_F(SharedTextsTest, ReadersAskingAtOnceWaitForOneMaking) {
    SharedTexts texts(1000);
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<SharedTexts::Text> got(8);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < got.size(); ++i)
        readers.emplace_back([&, i] { got[i] = get(texts, "a", std::chrono::milliseconds(200)).value(); });
    for (auto& t : readers) t.join();
    // Holds for a late thread too: it finds the finished text kept instead of waiting for it.
    EXPECT_EQ(made, 1);
    for (const auto& t : got) EXPECT_EQ(t, got.front());
}

TEST_F(SharedTextsTest, ATextBeyondHalfTheBudgetIsSharedButNotKept) {
    SharedTexts texts(20);  // "text of a" has 9 bytes, "text of abcdef" 14
    {
        // While a reader holds it, the next reader gets the same text without a making.
        auto held = get(texts, "abcdef").value();
        EXPECT_EQ(get(texts, "abcdef").value(), held);
        EXPECT_EQ(made, 1);
    }
    // The returned pointer dies with each statement, so both calls make the text anew: makings two
    // and three.
    EXPECT_TRUE(get(texts, "abcdef"));
    EXPECT_TRUE(get(texts, "abcdef"));
    EXPECT_EQ(made, 3) << "not kept once no reader holds it";
    // Set back so that the next making is the third: "a" with 9 bytes is within half the budget,
    // 10, and the second call finds it kept.
    made = 2;
    EXPECT_TRUE(get(texts, "a"));
    EXPECT_TRUE(get(texts, "a"));
    EXPECT_EQ(made, 3);
}

}  // namespace
}  // namespace qrv::store
