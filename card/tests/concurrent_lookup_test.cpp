// Several threads looking up the same table at once, as transactions do
// under the service's read lock: every thread gets the same data dictionary
// of a global row, built once.
#include "card_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(ConcurrentLookup, ThreadsShareOneDataDictionaryPerRow) {
    std::string csv = "binrange,bank\n";
    for (int bin = 400000; bin < 400400; ++bin) {
        csv += std::to_string(bin) + ":16:VISA,bank" + std::to_string(bin) + "\n";
    }
    QC_binranges_t *g = nullptr;
    char err[128];
    ASSERT_EQ(QC_binranges_create_global(&g, strdup(csv.c_str()), csv.size(), nullptr, err, sizeof err), 0)
        << err;
    fx::Tables global(g);
    fx::Tables merchant(QC_binranges_create_child(g));

    constexpr int kThreads = 4;
    std::vector<std::vector<Q_hash_dict_t *>> seen(kThreads, std::vector<Q_hash_dict_t *>(400));
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 400; ++i) {
                int k = (i * 7 + n * 13) % 400;
                std::string acct = std::to_string(400000 + k) + "0000000000";
                Q_hash_dict_t *data = nullptr;
                if (QC_binranges_cardtype(merchant.get(), acct.c_str(), false, nullptr, &data) !=
                        QC_CARDTYPE_VISA ||
                    data == nullptr) {
                    ++failures;
                    continue;
                }
                const char *bank = Q_hash_dict_get(data, "card_bank");
                if (bank == nullptr || std::string(bank) != "bank" + std::to_string(400000 + k)) {
                    ++failures;
                }
                seen[static_cast<size_t>(n)][static_cast<size_t>(k)] = data;
            }
        });
    }
    go = true;
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (int n = 1; n < kThreads; ++n) {
        EXPECT_EQ(seen[static_cast<size_t>(n)], seen[0]);
    }
}

} // namespace
