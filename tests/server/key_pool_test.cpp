#include "server/key_pool.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

constexpr const char* TOKEN = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";

// Every key taken, ready or not, is the token's key under its salt, and no
// salt comes twice.
void expect_fresh_and_true(const std::vector<SaltedKey>& taken) {
    std::set<Salt> salts;
    for (const SaltedKey& salted : taken) {
        EXPECT_EQ(salted.key, Crypto::derive_key(TOKEN, salted.salt));
        salts.insert(salted.salt);
    }
    EXPECT_EQ(salts.size(), taken.size());
}

TEST(KeyPool, WithoutFillingEveryKeyIsDerivedWhenTaken) {
    KeyPool pool(TOKEN, 2);
    std::vector<SaltedKey> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(pool.take());
    EXPECT_EQ(pool.ready(), 0u);
    expect_fresh_and_true(taken);
}

TEST(KeyPool, FillingKeepsItsSizeReadyAndMakesUpForEachKeyTaken) {
    KeyPool pool(TOKEN, 2);
    pool.fill();
    pool.fill();
    ASSERT_TRUE(test::wait_for([&] { return pool.ready() == 2; }));
    std::vector<SaltedKey> taken{pool.take()};
    EXPECT_LE(pool.ready(), 1u);
    ASSERT_TRUE(test::wait_for([&] { return pool.ready() == 2; }));
    // More than it holds: the ones beyond are derived on the spot.
    for (int i = 0; i < 4; ++i) taken.push_back(pool.take());
    expect_fresh_and_true(taken);
}

TEST(KeyPool, TakersOnSeveralThreadsNeverShareAKey) {
    std::vector<SaltedKey> taken;
    {
        KeyPool pool(TOKEN, 3);
        pool.fill();
        std::vector<std::vector<SaltedKey>> per_thread(4);
        std::vector<std::thread> takers;
        for (auto& mine : per_thread) {
            takers.emplace_back([&pool, &mine] {
                for (int i = 0; i < 3; ++i) mine.push_back(pool.take());
            });
        }
        for (auto& taker : takers) taker.join();
        for (const auto& mine : per_thread) taken.insert(taken.end(), mine.begin(), mine.end());
    }
    expect_fresh_and_true(taken);
}

// Its end waits for the filling thread, which may be in a derivation.
TEST(KeyPool, EndsWhileFilling) {
    for (int i = 0; i < 3; ++i) {
        KeyPool pool(TOKEN, 8);
        pool.fill();
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
    }
}

}  // namespace
}  // namespace zok
