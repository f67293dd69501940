// Receipt generation: every rendering of a full sale, and the cost of line
// items as the order grows (it should stay linear).
#include <slipwell/rcpt.h>

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Gen = Q_hash_dict_t *(*)(const Q_hash_dict_t *, const Q_rcpt_attrs_t *);

// Pins the width to 40 and the line ending to CRLF, so the four-argument plain generator fits the
// two-argument Gen shape that run and BM_AllFive call through.
Q_hash_dict_t *plain40(const Q_hash_dict_t *in, const Q_rcpt_attrs_t *a) {
    return Q_rcpt_generate_plain(in, a, 40, "\r\n");
}

// Builds a JSON array of n items followed by one discount entry, so it holds n + 1 elements.
// Quantity and price vary with the index: item 100 gets qty 1 (100 % 4 + 1) and price "3.25" (100
// % 97 = 3).
std::string line_items(size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            s += ',';
        }
        s += R"({"name":"Item number )" + std::to_string(i) + R"( with a longer description","qty":)" +
             std::to_string(i % 4 + 1) + R"(,"price":")" + std::to_string(i % 97) + R"(.25","notes":"note )" +
             std::to_string(i) + R"(","modifiers":[{"name":"Extra","type":"addon","price":"0.50"}]})";
    }
    // The discount starts with its own comma, so n must be at least 1; with 0 the text would begin
    // "[," and not be valid JSON.
    return s + R"(,{"name":"Ten off","type":"discount_percent","price":"10"}])";
}

// The caller owns the returned dictionary and must destroy it. The amount, tax and tip are fixed
// and do not follow the number of items.
Q_hash_dict_t *sale(size_t items) {
    Q_hash_dict_t *in = Q_hash_dict_create(64, 75, 0);
    const std::pair<const char *, const char *> kv[] = {
        {"merch_name", "Cafe Zoe's Bakery & Grill"},
        {"merch_addr1", "1200 Rue Sainte-Catherine Ouest"},
        {"merch_phone", "514-555-0100"},
        {"action", "sale"},
        {"laneid", "4"},
        {"cardtype", "VISA"},
        {"rcpt_entry_mode", "C"},
        {"account", "XXXXXXXXXXXX1111"},
        {"rcpt_host_ts", "031526143005"},
        {"ordernum", "ORD-42"},
        {"rcpt_issuer_resp_code", "00"},
        {"rcpt_resp_code", "027"},
        {"auth", "123456"},
        {"batch", "12"},
        {"rcpt_custom", "Ref No:42,Table:7"},
        {"amount", "30.00"},
        {"tax", "2.00"},
        {"o_tip", "3.00"},
        {"code", "AUTH"},
        {"phard_code", "SUCCESS"},
        {"rcpt_emv_cvm", "pin"},
        {"o_need_signature", "yes"},
        {"cardholdername", "JANE Q PUBLIC"},
        {"rcpt_emv_name", "VISA CREDIT"},
        {"rcpt_emv_aid", "A0000000031010"},
        {"rcpt_emv_tvr", "0000008000"},
        {"moneris_rcpt_data", R"({"items":[{"sku":"1","descr":"Croissant","qty":"2","amount":"3.75",)"
                              R"("subtotal":"7.50"}],"policy":"Returns within 30 days."})"},
    };
    for (const auto &[k, v] : kv) {
        Q_hash_dict_insert(in, k, v);
    }
    // The only field whose size depends on the argument, so differences between item counts come
    // from the line items alone.
    Q_hash_dict_insert(in, "line_items", line_items(items).c_str());
    return in;
}

// The sale is built once, before the loop, so the timing covers generating a receipt and freeing
// it, but not preparing the input.
void run(benchmark::State &state, Gen gen, size_t items) {
    Q_rcpt_init();
    Q_hash_dict_t *in = sale(items);
    Q_rcpt_attrs_t attrs{0, 1, 124, 124, 0};
    for (auto _ : state) {
        Q_hash_dict_t *out = gen(in, &attrs);
        // Makes the result count as used, so the compiler cannot drop work whose output is
        // otherwise ignored.
        benchmark::DoNotOptimize(out);
        // Freed within the loop, or memory would grow with the iteration count; the cost of
        // freeing is therefore part of the measured time.
        Q_hash_dict_destroy(out);
    }
    // Supplies N for the fits requested with Complexity() at registration.
    state.SetComplexityN(static_cast<int64_t>(items));
    Q_hash_dict_destroy(in);
}

void BM_Plain(benchmark::State &s) {
    run(s, plain40, 3);
}
void BM_PlainProcessor(benchmark::State &s) {
    run(s, Q_rcpt_generate_plain_moneris, 3);
}
void BM_Html(benchmark::State &s) {
    run(s, Q_rcpt_generate_html, 3);
}
void BM_Json(benchmark::State &s) {
    run(s, Q_rcpt_generate_json, 3);
}
void BM_Xml(benchmark::State &s) {
    run(s, Q_rcpt_generate_xml, 3);
}

// All five renderings of one sale, as a caller asking for every type does.
void BM_AllFive(benchmark::State &state) {
    // This benchmark does not go through run, so it repeats the same setup itself.
    Q_rcpt_init();
    Q_hash_dict_t *in = sale(3);
    Q_rcpt_attrs_t attrs{0, 1, 124, 124, 0};
    for (auto _ : state) {
        // The loop deduces a single element type from the braced list, so the entries must agree
        // in type; the casts make each library function a Gen like plain40.
        for (Gen g : {plain40, static_cast<Gen>(Q_rcpt_generate_plain_moneris),
                      static_cast<Gen>(Q_rcpt_generate_html), static_cast<Gen>(Q_rcpt_generate_json),
                      static_cast<Gen>(Q_rcpt_generate_xml)}) {
            Q_hash_dict_t *out = g(in, &attrs);
            benchmark::DoNotOptimize(out);
            Q_hash_dict_destroy(out);
        }
    }
    Q_hash_dict_destroy(in);
}

void BM_ItemsPlain(benchmark::State &s) {
    run(s, plain40, static_cast<size_t>(s.range(0)));
}
void BM_ItemsHtml(benchmark::State &s) {
    run(s, Q_rcpt_generate_html, static_cast<size_t>(s.range(0)));
}
void BM_ItemsJson(benchmark::State &s) {
    run(s, Q_rcpt_generate_json, static_cast<size_t>(s.range(0)));
}
void BM_ItemsXml(benchmark::State &s) {
    run(s, Q_rcpt_generate_xml, static_cast<size_t>(s.range(0)));
}

BENCHMARK(BM_Plain);
BENCHMARK(BM_PlainProcessor);
BENCHMARK(BM_Html);
BENCHMARK(BM_Json);
BENCHMARK(BM_Xml);
BENCHMARK(BM_AllFive);
// Arg supplies s.range(0), the item count. Linear growth shows as about ten times the time at
// 10000 items as at 1000.
BENCHMARK(BM_ItemsPlain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ItemsHtml)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ItemsJson)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ItemsXml)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

// Expands to the program's main, so it has to stay outside the anonymous namespace.
BENCHMARK_MAIN();
