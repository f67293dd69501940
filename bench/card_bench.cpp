// Card library hot paths: loading a large global BIN table and looking up
// accounts in a merchant table chained to it.
#include <panvy/panvy.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Counts both rows of each pair, so the generator loops half as often. The last BIN is 300000 +
// 249999 * 2 = 799998, still six digits.
constexpr size_t kGlobalRows = 500000;
constexpr size_t kLookups = 1000000;

const char *kTypes[] = {"VISA",      "MC",      "DISC",       "AMEX", "JCB",
                        "VISADEBIT", "MCDEBIT", "OTHERDEBIT", "CUP",  "DINERS"};

// 250,000 six-digit BINs from 300000 up in steps of two, each with a nested
// eight-digit issuer range: 500,000 rows with three data columns.
const std::string &global_csv() {
    // Built once, on the first call, and shared by the load benchmark and Setup. Both fetch it
    // outside their timed loops.
    static const std::string csv = [] {
        std::string s = "binrange,brand,card_country,issuer\n";
        s.reserve(kGlobalRows * 48);
        char line[160];
        for (size_t i = 0; i < kGlobalRows / 2; ++i) {
            unsigned bin = 300000 + static_cast<unsigned>(i) * 2;
            // For i = 1 the pair is 300002:16:MC with brand1, then 30000200-30000249:16-19:JCB:1.
            // The second row's issuer is quoted because it contains a comma.
            std::snprintf(line, sizeof line, "%u:16:%s,brand%zu,840,Issuer %zu\n", bin, kTypes[i % 10],
                          i % 97, i);
            s += line;
            std::snprintf(line, sizeof line, "%u00-%u49:16-19:%s:%zu,brand%zu,124,\"Issuer %zu, sub\"\n", bin,
                          bin, kTypes[(i + 3) % 10], i % 3, i % 89, i);
            s += line;
        }
        return s;
    }();
    return csv;
}

// Copies the terminator too. The callers hand the block to QC_binranges_create_global and do not
// free it themselves, so each load needs a fresh copy.
char *copy_of(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void BM_LoadGlobalCsv(benchmark::State &state) {
    const std::string &csv = global_csv();
    for (auto _ : state) {
        QC_binranges_t *t = nullptr;
        char err[256];
        // The copy is made inside the timed region, so its malloc and memcpy count towards the
        // load time.
        if (QC_binranges_create_global(&t, copy_of(csv), csv.size(), nullptr, err, sizeof err) != 0) {
            state.SkipWithError(err);
            break;
        }
        benchmark::DoNotOptimize(t);
        // Freeing 500,000 rows is kept out of the measured time.
        state.PauseTiming();
        QC_binranges_destroy(t);
        state.ResumeTiming();
    }
    // One iteration loads the whole table, so the item rate reads as rows per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kGlobalRows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * csv.size()));
}
BENCHMARK(BM_LoadGlobalCsv)->Unit(benchmark::kMillisecond)->MinTime(3.0);

struct Query {
    std::string account;
    bool masked;
};

struct Setup {
    QC_binranges_t *global = nullptr;
    QC_binranges_t *merchant = nullptr;
    std::vector<Query> queries;

    Setup() {
        const std::string &csv = global_csv();
        char err[256];
        QC_binranges_create_global(&global, copy_of(csv), csv.size(), nullptr, err, sizeof err);
        // Brand ranges for masked accounts (masked lookups skip global rows).
        std::string ranges = "4:13-19:VISA;51-55:16:MC;2221-2720:16:MC;34:15:AMEX;37:15:AMEX;6011:16:DISC;";
        // Adds the 5000 even BINs from 300000 to 309998, the same span the masked hits below draw
        // from. bin is even, so only the even entries of kTypes are used: 300004 gets JCB.
        for (unsigned bin = 300000; bin < 300000 + 2 * 5000; bin += 2) {
            ranges += std::to_string(bin) + ":16:" + kTypes[bin % 10] + ";";
        }
        QC_binranges_add_range(global, ranges.c_str(), 0, err, sizeof err);
        merchant = QC_binranges_create_child(global);
        QC_binranges_add_range(merchant, "6035:16;7000-7099:19;300100:16", QC_CARDTYPE_GIFT, err, sizeof err);

        // A fixed seed gives the same queries on every run. The engine's output is set by the
        // standard while that of the library's distributions is not, hence the plain remainders.
        // Adding or reordering a draw changes every query after it.
        std::mt19937 gen(12345);
        auto rng = [&gen]() { return static_cast<unsigned>(gen()); };
        queries.reserve(kLookups);
        char acct[32];
        for (size_t i = 0; i < kLookups; ++i) {
            // Ten equally likely kinds set the mix: 40% clear global hits, 10% clear with an odd
            // BIN, 20% masked hits, 10% masked misses and 20% gift cards.
            unsigned kind = rng() % 10;
            unsigned bin = 300000 + (rng() % (kGlobalRows / 2)) * 2;
            unsigned tail = rng() % 100000000;
            switch (kind) {
            case 0:
            case 1:
            case 2:
            case 3: // clear, global hit through the parent
                // Six, eight and two digits make the 16 that the six-digit rows ask for: 300002,
                // 42 and 7 give 3000020000004207.
                std::snprintf(acct, sizeof acct, "%u%08u%02u", bin, tail, rng() % 100);
                queries.push_back({acct, false});
                break;
            case 4: // clear miss (odd six-digit BIN, outside every range)
                // Adding one gives an odd BIN such as 300003, and no CSV row starts with one.
                std::snprintf(acct, sizeof acct, "%u%08u%02u", bin + 1, tail, rng() % 100);
                queries.push_back({acct, false});
                break;
            case 5:
            case 6: // masked hit on a six-digit or brand range
                std::snprintf(acct, sizeof acct, "%uXXXXXX%04u", 300000 + (rng() % 5000) * 2, tail % 10000);
                queries.push_back({acct, true});
                break;
            case 7: // masked miss
                // These start with 9, which no range in either table does.
                std::snprintf(acct, sizeof acct, "%uXXXXXX%04u", 900000 + rng() % 99999, tail % 10000);
                queries.push_back({acct, true});
                break;
            default: // the merchant's own gift ranges
                // 4 + 8 + 4 digits give the length 16 that the merchant's 6035 range requires.
                std::snprintf(acct, sizeof acct, "6035%08u%04u", tail, rng() % 10000);
                queries.push_back({acct, false});
                break;
            }
        }
    }
    ~Setup() {
        // The child goes first, since it was created from global and looks things up through it.
        QC_binranges_destroy(merchant);
        QC_binranges_destroy(global);
    }
};

// Built on the first call and shared by both lookup benchmarks. They call it before their loops,
// so building the tables and queries is not timed.
Setup &setup() {
    static Setup s;
    return s;
}

void BM_MixedLookups(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        uint64_t hits = 0;
        for (const auto &q : s.queries) {
            Q_hash_dict_t *data = nullptr;
            // Any nonzero card type counts as a hit.
            hits += QC_binranges_cardtype(s.merchant, q.account.c_str(), q.masked, nullptr, &data) != 0;
        }
        benchmark::DoNotOptimize(hits);
        state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(s.queries.size());
    }
    // One iteration is a full pass over the million queries; counting each query as an item turns
    // the rate into lookups per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.queries.size()));
}
BENCHMARK(BM_MixedLookups)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same lookups with the card's whole type path: AID rules off, PC level.
void BM_MixedLookupsWithPcLevel(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const auto &q : s.queries) {
            // Both results go into sum, which DoNotOptimize then keeps alive, so neither call can
            // be dropped as unused.
            sum += QC_binranges_cardtype(s.merchant, q.account.c_str(), q.masked, nullptr, nullptr);
            sum += QC_binranges_pclevel(s.merchant, q.account.c_str(), q.masked);
        }
        benchmark::DoNotOptimize(sum);
    }
    // An item is one query here, although each makes two calls.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.queries.size()));
}
BENCHMARK(BM_MixedLookupsWithPcLevel)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
