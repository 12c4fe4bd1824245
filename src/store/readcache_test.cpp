#include "store/readcache.h"

#include <gtest/gtest.h>

#include <string>

#include "store/testutil_test.h"

namespace qrv::store {
namespace {

using Result = std::expected<std::optional<std::string>, std::string>;

class ReadCacheTest : public ::testing::Test {
protected:
    testing::TempInstall install;
    sql::Engine e = testing::MigratedEngine(install.root());
    int reads = 0;

    // A read that counts itself and finds the key as its value, or nothing for "missing".
    Result get(ReadCache<std::string>& cache, const std::string& key, std::size_t weight = 1) {
        return cache.Get(
            e, key,
            [&]() -> Result {
                ++reads;
                if (key == "missing") return std::optional<std::string>{};
                return std::optional<std::string>(key);
            },
            [&](const std::string&) { return weight; });
    }

    void write() {
        ASSERT_TRUE(e.Run([](sql::Session& s) -> sql::Status {
            auto n = s.Exec("UPDATE projects SET description = '' WHERE 0");
            if (!n) return std::unexpected(n.error());
            return {};
        }));
    }
};

TEST_F(ReadCacheTest, KeepsFoundRecordsUntilAnyWrite) {
    ReadCache<std::string> cache(100);
    EXPECT_EQ(get(cache, "a").value(), "a");
    EXPECT_EQ(get(cache, "a").value(), "a");
    EXPECT_EQ(reads, 1);
    // Nothing found is read again each time.
    EXPECT_FALSE(get(cache, "missing").value());
    EXPECT_FALSE(get(cache, "missing").value());
    EXPECT_EQ(reads, 3);
    // A write retires every entry.
    write();
    EXPECT_EQ(get(cache, "a").value(), "a");
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(get(cache, "a").value(), "a");
    EXPECT_EQ(reads, 4);
}

TEST_F(ReadCacheTest, AReadDuringAWriteIsNotKept) {
    ReadCache<std::string> cache(100);
    auto during = [&]() -> Result {
        ++reads;
        write();
        return std::optional<std::string>("seen mid-write");
    };
    auto weigh = [](const std::string&) { return std::size_t{1}; };
    EXPECT_EQ(cache.Get(e, "a", during, weigh).value(), "seen mid-write");
    EXPECT_EQ(get(cache, "a").value(), "a");
    EXPECT_EQ(reads, 2);
}

TEST_F(ReadCacheTest, HeavyRecordsAreNotKeptAndAFullCacheStartsAgain) {
    ReadCache<std::string> cache(40);
    // Heavier than a quarter of the budget (the weight counts one more than the record says).
    get(cache, "heavy", 10);
    get(cache, "heavy", 10);
    EXPECT_EQ(reads, 2);
    // Four of weight 9 fill 40; the fifth empties the cache and stays alone.
    for (const char* key : {"k1", "k2", "k3", "k4", "k5"}) get(cache, key, 8);
    EXPECT_EQ(reads, 7);
    get(cache, "k5", 8);
    EXPECT_EQ(reads, 7);
    get(cache, "k1", 8);
    EXPECT_EQ(reads, 8);
}

}  // namespace
}  // namespace qrv::store
