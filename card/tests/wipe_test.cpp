// Card data the library copies while it reads a card is wiped before the
// memory goes back, whether the card is accepted or refused.  This program
// replaces the global allocation operators: every block freed while a
// check is armed is searched for the account number.
#include "card_fixtures.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char kPan[] = "4761739001010119";

std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

void inspect(void *p) {
    if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) {
        return;
    }
    size_t n = malloc_usable_size(p);
    if (memmem(p, n, kPan, sizeof kPan - 1) != nullptr) {
        g_found.fetch_add(1, std::memory_order_relaxed);
    }
}

void *allocate(size_t n) {
    void *p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void *operator new(size_t n) {
    return allocate(n);
}
void *operator new[](size_t n) {
    return allocate(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return std::malloc(n == 0 ? 1 : n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void *p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void *p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    inspect(p);
    std::free(p);
}

namespace {

// The number of freed blocks that still held the account while `body` ran.
template <class F> int freed_copies(F &&body) {
    g_found = 0;
    g_armed = true;
    body();
    g_armed = false;
    return g_found.load();
}

int copies_after_swipe(const std::string &data, int *rc) {
    return freed_copies([&] {
        QC_card_t *c = nullptr;
        char err[256] = "";
        *rc = QC_card_create_trackdata(&c, nullptr, data.c_str(), false, err, sizeof err);
        QC_card_destroy(c);
    });
}

TEST(Wipe, TrackDataAcceptedOrRefused) {
    const std::string pan = kPan;
    const std::string t1 = fx::track1(pan, "DOE/JOHN", "2512", "101", "0000000000");
    const struct {
        std::string data;
        bool accepted;
    } cases[] = {
        {fx::track2(pan, "2512", "101", "123456789"), true},
        {t1 + fx::track2(pan, "2512", "101", "123456789"), true},
        // refused: a second separator, a letter after it, a third caret
        {";" + pan + "==2512101?", false},
        {";" + pan + "=25121A1?", false},
        {"%B" + pan + "^DOE/JOHN^^2512101?", false},
        // track 1 kept, track 2 refused
        {t1 + ";" + pan + "==2512101?", true},
    };
    for (const auto &c : cases) {
        int rc = -1;
        EXPECT_EQ(copies_after_swipe(c.data, &rc), 0) << c.data;
        EXPECT_EQ(rc == QC_OK, c.accepted) << c.data;
    }
}

TEST(Wipe, ChipData) {
    const std::string t57 = fx::tlv("57", std::string(kPan) + "D2512101123456789F");
    const std::string aid = fx::tlv("9F06", "A0000000031010");
    const struct {
        std::string icc;
        bool accepted;
    } cases[] = {
        {fx::tlv("5A", kPan) + t57 + aid, true},
        {fx::tlv("5A", kPan) + t57, false}, // no AID
        {t57 + aid + "95", false},          // a tag without a length
    };
    for (const auto &c : cases) {
        fx::Dict req = fx::request({{"icc", c.icc}});
        int rc = -1;
        int found = freed_copies([&] {
            QC_card_t *card = nullptr;
            char err[256] = "";
            rc = QC_card_create(&card, nullptr, req.get(), nullptr, err, sizeof err);
            QC_card_destroy(card);
        });
        EXPECT_EQ(found, 0) << c.icc;
        EXPECT_EQ(rc == QC_OK, c.accepted) << c.icc;
    }
}

} // namespace
