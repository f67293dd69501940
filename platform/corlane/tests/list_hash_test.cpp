/*
 * Exercises the corlane list and hash containers through their C functions. Each test creates its
 * own containers, checks contents and return values, and destroys them again. The ownership tests
 * hand the container a destructor that leaves a trace: destroy_tracked appends the item's key to a
 * vector, and count_free raises the shared counter g_freed, which has to be reset at the start of
 * a test that reads it. items() copies a string list into a vector so that a whole list can be
 * compared at once.
 */
#include "corlane_test_util.h"

#include <corlane/hash.h>
#include <corlane/list.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
using corlane_test::take;

// The strings are copied, so the result stays valid after the list is changed or destroyed.
std::vector<std::string> items(const Q_list_str_t *l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < Q_list_str_count(l); ++i) {
        out.emplace_back(Q_list_str_get(l, i));
    }
    return out;
}

using V = std::vector<std::string>;

TEST(ListStr, JoinKeepsOrderAndBlankLines) {
    Q_list_str_t *l = Q_list_str_create(Q_LIST_STR_COPY);
    char line[] = "first";
    Q_list_str_add(l, line);
    line[0] = 'F'; // the list holds its own copy
    // A blank string is an entry of its own. The separator stands between entries, so four entries
    // give three separators, and the blank last entry is what makes the joined text end in one.
    Q_list_str_add(l, "");
    Q_list_str_add_fmt(l, "%s %d", "total", 3);
    Q_list_str_add(l, "");
    EXPECT_EQ(take(Q_list_str_join_str(l, "\r\n")), "first\r\n\r\ntotal 3\r\n");
    EXPECT_EQ(take(Q_list_str_join(l, '|')), "first||total 3|");
    // Clearing empties the list but leaves it usable: joining no entries gives an empty text.
    Q_list_str_clear(l);
    EXPECT_EQ(take(Q_list_str_join_str(l, "\n")), "");
    Q_list_str_destroy(l);
}

TEST(ListStr, FlagsFindRemoveAndSplit) {
    Q_list_str_t *l = Q_list_str_create(Q_LIST_STR_UNIQUE | Q_LIST_STR_NOCASE | Q_LIST_STR_SORTED);
    // The third string equals the second when case is ignored, so it is dropped and the first
    // spelling stays. Order goes by text, not length: "A00000002501" is the shortest but sorts
    // last, because its ninth character is 2 where the others have 0.
    for (const char *aid : {"A0000000041010", "a0000000031010", "A0000000031010", "A00000002501"}) {
        Q_list_str_add(l, aid);
    }
    EXPECT_EQ(items(l), (V{"a0000000031010", "A0000000041010", "A00000002501"}));
    EXPECT_EQ(Q_list_str_find(l, "A0000000041010"), 1);
    // Removal ignores case too: the upper-case text removes the entry stored with a small "a". Two
    // entries remain, and the pop below leaves one, so index 5 is out of range.
    EXPECT_TRUE(Q_list_str_remove_str(l, "A0000000031010"));
    EXPECT_FALSE(Q_list_str_remove_str(l, "none"));
    EXPECT_EQ(take(Q_list_str_pop_front(l)), "A0000000041010");
    EXPECT_FALSE(Q_list_str_remove(l, 5));
    Q_list_str_destroy(l);

    // Three commas make four fields; the blank ones in the middle and at the end are kept.
    Q_list_str_t *parts = Q_list_str_split("a,,b,", ',', 0);
    EXPECT_EQ(items(parts), (V{"a", "", "b", ""}));
    EXPECT_TRUE(Q_list_str_insert_at(parts, 0, "z"));
    // An index past the end is refused, not turned into an append.
    EXPECT_FALSE(Q_list_str_insert_at(parts, 99, "z"));
    // The duplicate is independent: sorting it leaves the order of the source as it was, and each
    // list needs its own destroy.
    Q_list_str_t *copy = Q_list_str_duplicate(parts);
    Q_list_str_sort(copy);
    EXPECT_EQ(items(copy), (V{"", "", "a", "b", "z"}));
    EXPECT_EQ(items(parts), (V{"z", "a", "", "b", ""}));
    Q_list_str_destroy(copy);
    Q_list_str_destroy(parts);
}

// A heap item that reports its key when it is destroyed. The vector it points to must outlive the
// item.
struct Tracked {
    int key;
    std::vector<int> *destroyed;
};

// The key has to be recorded before the delete, since both it and the vector pointer live in the
// item.
void destroy_tracked(void *p) {
    auto *t = static_cast<Tracked *>(p);
    t->destroyed->push_back(t->key);
    delete t;
}

// Gives a negative, zero or positive result by key alone, so an item can be looked up with another
// object that has the same key.
int cmp_tracked(const void *a, const void *b) {
    return static_cast<const Tracked *>(a)->key - static_cast<const Tracked *>(b)->key;
}

TEST(List, OwnsItemsAndServesAsQueueAndStack) {
    std::vector<int> destroyed;
    auto mk = [&](int k) { return new Tracked{k, &destroyed}; };
    Q_list_t *q = Q_list_create(0, destroy_tracked, cmp_tracked);
    for (int k : {1, 2, 3, 4}) {
        Q_list_add(q, mk(k));
    }
    auto *front = static_cast<Tracked *>(Q_list_pop_front(q)); // queue
    EXPECT_EQ(front->key, 1);
    auto *back = static_cast<Tracked *>(Q_list_pop_back(q)); // stack
    EXPECT_EQ(back->key, 4);
    EXPECT_TRUE(destroyed.empty()); // popped items belong to the caller
    destroy_tracked(front);
    destroy_tracked(back);

    // The probe lives on the stack and only lends its key. With 1 and 4 popped the list is 2, 3,
    // so key 3 is at index 1. Removing must destroy the list's own item, never the probe, whose
    // vector pointer is null.
    Tracked probe{3, nullptr};
    EXPECT_EQ(Q_list_find(q, &probe), 1);
    EXPECT_TRUE(Q_list_remove(q, &probe));
    EXPECT_EQ(destroyed, (std::vector<int>{1, 4, 3}));
    Q_list_destroy(q); // destroys the rest
    EXPECT_EQ(destroyed, (std::vector<int>{1, 4, 3, 2}));

    destroyed.clear();
    Q_list_t *sorted = Q_list_create(Q_LIST_SORTED, destroy_tracked, cmp_tracked);
    // Key 1 is added twice and both items stay, as a sorted list does not drop equal items unless
    // told to.
    for (int k : {5, 1, 3, 1}) {
        Q_list_add(sorted, mk(k));
    }
    std::vector<int> order;
    for (size_t i = 0; i < Q_list_count(sorted); ++i) {
        order.push_back(static_cast<Tracked *>(Q_list_get(sorted, i))->key);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 1, 3, 5}));
    EXPECT_EQ(Q_list_get(sorted, 4), nullptr);
    Q_list_destroy(sorted);
    EXPECT_EQ(destroyed.size(), 4u);
}

TEST(ListU64, Basics) {
    Q_list_u64_t *l = Q_list_u64_create();
    Q_list_u64_add(l, 500);
    Q_list_u64_add(l, UINT64_MAX);
    uint64_t v = 0;
    EXPECT_TRUE(Q_list_u64_get(l, 1, &v));
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_FALSE(Q_list_u64_get(l, 2, &v));
    EXPECT_TRUE(Q_list_u64_has(l, 500));
    // The argument is an index, not a value: index 0 holds 500.
    EXPECT_TRUE(Q_list_u64_remove(l, 0));
    EXPECT_FALSE(Q_list_u64_has(l, 500));
    Q_list_u64_destroy(l);
}

int g_freed = 0;
// Frees like std::free and counts the call, so a test can tell how often and at which step a
// container let go of a value.
void count_free(void *p) {
    ++g_freed;
    std::free(p);
}

TEST(HashMulti, OneTypedValuePerKey) {
    Q_hash_multi_u64_t *h = Q_hash_multi_u64_create(16, 75, 0);
    EXPECT_TRUE(Q_hash_multi_u64_insert_bool(h, 17, true));
    EXPECT_TRUE(Q_hash_multi_u64_insert_int(h, 37, -3));
    EXPECT_TRUE(Q_hash_multi_u64_insert_uint(h, 35, UINT64_MAX));
    EXPECT_TRUE(Q_hash_multi_u64_insert_str(h, 24, "4111111111111111"));
    // The length is passed separately because the first byte is zero, where a C string would
    // already end. The comparison further down gives the length for the same reason.
    EXPECT_TRUE(Q_hash_multi_u64_insert_bytes(h, 5, "\x00\x01", 2));

    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    const char *s = nullptr;
    const void *data = nullptr;
    size_t len = 0;
    EXPECT_TRUE(Q_hash_multi_u64_get_bool(h, 17, &b) && b);
    EXPECT_TRUE(Q_hash_multi_u64_get_int(h, 37, &i) && i == -3);
    EXPECT_TRUE(Q_hash_multi_u64_get_uint(h, 35, &u) && u == UINT64_MAX);
    EXPECT_TRUE(Q_hash_multi_u64_get_str(h, 24, &s));
    EXPECT_STREQ(s, "4111111111111111");
    EXPECT_TRUE(Q_hash_multi_u64_get_bytes(h, 5, &data, &len));
    EXPECT_EQ(std::string(static_cast<const char *>(data), len), std::string("\x00\x01", 2));

    // Absent keys and other types answer false and leave the output alone.
    u = 9;
    EXPECT_FALSE(Q_hash_multi_u64_get_uint(h, 99, &u));
    // Key 37 holds a signed value; reading it as unsigned fails instead of converting, and u keeps
    // its 9.
    EXPECT_FALSE(Q_hash_multi_u64_get_uint(h, 37, &u));
    EXPECT_EQ(u, 9u);
    EXPECT_EQ(Q_hash_multi_u64_get_str_direct(h, 17), nullptr);
    EXPECT_EQ(Q_hash_multi_u64_type(h, 24), Q_HASH_MULTI_STR);
    EXPECT_EQ(Q_hash_multi_u64_type(h, 99), Q_HASH_MULTI_NONE);

    // Insert replaces whatever type was there.
    EXPECT_TRUE(Q_hash_multi_u64_insert_uint(h, 24, 7));
    EXPECT_FALSE(Q_hash_multi_u64_get_str(h, 24, &s));
    EXPECT_TRUE(Q_hash_multi_u64_get_uint(h, 24, &u) && u == 7);
    // Replacing a text by part of itself is safe.
    Q_hash_multi_u64_insert_str(h, 1, "abcdef");
    // The source points into the very text being replaced, so the old text must not be released
    // before the new one has been copied. Skipping three characters of "abcdef" leaves "def".
    Q_hash_multi_u64_insert_str(h, 1, Q_hash_multi_u64_get_str_direct(h, 1) + 3);
    EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(h, 1), "def");

    uint64_t first = 0;
    EXPECT_TRUE(Q_hash_multi_u64_key_at(h, 0, &first));
    EXPECT_EQ(first, 1u); // ascending key order
    // Keys 1, 5, 17, 24, 35 and 37; replacing the values of 24 and 1 added no entries.
    EXPECT_EQ(Q_hash_multi_u64_count(h), 6u);
    Q_hash_multi_u64_destroy(h);
}

TEST(HashMulti, OwnedPointersAreFreedExactlyOnce) {
    g_freed = 0;
    Q_hash_multi_u64_t *h = Q_hash_multi_u64_create(16, 75, 0);
    void *a = std::malloc(4);
    void *b = std::malloc(4);
    void *c = std::malloc(4);
    Q_hash_multi_u64_insert_ptr(h, 36, a, count_free);
    // Freeing the old value here would leave the table holding a dangling pointer, so an insert of
    // the same pointer must not call the destructor.
    Q_hash_multi_u64_insert_ptr(h, 36, a, count_free); // same pointer again: kept
    EXPECT_EQ(g_freed, 0);
    Q_hash_multi_u64_insert_ptr(h, 36, b, count_free); // replaces: a freed
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(Q_hash_multi_u64_get_ptr_direct(h, 36), b);
    EXPECT_TRUE(Q_hash_multi_u64_remove(h, 36)); // remove frees b
    EXPECT_EQ(g_freed, 2);
    EXPECT_FALSE(Q_hash_multi_u64_remove(h, 36));
    Q_hash_multi_u64_insert_ptr(h, 31, c, count_free);
    void *taken = Q_hash_multi_u64_take_ptr(h, 31); // handed back, not freed
    EXPECT_EQ(taken, c);
    EXPECT_EQ(g_freed, 2);
    // Ownership goes back to the table, so the change of type on the next line has to free the
    // pointer.
    Q_hash_multi_u64_insert_ptr(h, 31, taken, count_free);
    Q_hash_multi_u64_insert_bool(h, 31, false); // a different type replaces: freed
    EXPECT_EQ(g_freed, 3);
    Q_hash_multi_u64_insert_ptr(h, 40, std::malloc(1), count_free);
    Q_hash_multi_u64_destroy(h);
    EXPECT_EQ(g_freed, 4);
}

TEST(HashU64Str, MessageTable) {
    Q_hash_u64str_t *h = Q_hash_u64str_create(128, 75, 0);
    Q_hash_u64str_insert(h, 76, "first");
    Q_hash_u64str_insert(h, 76, "again");
    Q_hash_u64str_insert(h, 1, "APPROVED");
    EXPECT_STREQ(Q_hash_u64str_get_direct(h, 76), "again");
    EXPECT_EQ(Q_hash_u64str_get_direct(h, 2), nullptr);
    EXPECT_EQ(take(Q_hash_u64str_get(h, 1)), "APPROVED");
    std::vector<uint64_t> keys;
    Q_hash_u64str_foreach(
        h,
        [](uint64_t k, const char *, void *arg) {
            // The lambda captures nothing, so that it converts to a plain C function pointer; the
            // vector reaches it through arg.
            static_cast<std::vector<uint64_t> *>(arg)->push_back(k);
            return true;
        },
        &keys);
    EXPECT_EQ(keys, (std::vector<uint64_t>{1, 76}));
    EXPECT_TRUE(Q_hash_u64str_remove(h, 1));
    EXPECT_EQ(Q_hash_u64str_count(h), 1u);
    Q_hash_u64str_destroy(h);
}

TEST(HashPtr, ValueDestructorOnReplaceRemoveAndDestroy) {
    g_freed = 0;
    int k1 = 0;
    int k2 = 0;
    Q_hash_ptr_t *h = Q_hash_ptr_create(8, 75, 0, count_free);
    // A null key is refused.
    EXPECT_FALSE(Q_hash_ptr_insert(h, nullptr, nullptr));
    void *v = std::malloc(1);
    Q_hash_ptr_insert(h, &k1, v);
    Q_hash_ptr_insert(h, &k1, v); // same value: kept
    EXPECT_EQ(g_freed, 0);
    Q_hash_ptr_insert(h, &k1, std::malloc(1));
    EXPECT_EQ(g_freed, 1);
    Q_hash_ptr_insert(h, &k2, std::malloc(1));
    // Taking removes the entry without calling the destructor. The value now belongs to the test,
    // which frees it with plain std::free, so g_freed stays at 1.
    void *taken = Q_hash_ptr_take(h, &k2);
    EXPECT_NE(taken, nullptr);
    EXPECT_FALSE(Q_hash_ptr_has(h, &k2));
    std::free(taken);
    EXPECT_TRUE(Q_hash_ptr_remove(h, &k1));
    EXPECT_EQ(g_freed, 2);
    Q_hash_ptr_insert(h, &k2, std::malloc(1));
    Q_hash_ptr_destroy(h);
    EXPECT_EQ(g_freed, 3);
}

} // namespace
