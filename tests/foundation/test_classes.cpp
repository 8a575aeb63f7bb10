// Sorted lists: growth, binary search, duplicate rules and key order.
#include "foundation/classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace plx {
namespace {

using std::string_literals::operator""s;

// --- Sort keys -------------------------------------------------------------

TEST(SortKeys, PaddedAndOrderedKeys) {
    struct Case {
        std::string text, padded, ordered;
    };
    // PLXSortKey pads the text with NULs to a multiple of 4 bytes. PLXSortKeyOrdered also reverses
    // each 4-byte group: "abcde" pads to "abcde\0\0\0" and then becomes "dcba" + "\0\0\0e". An
    // empty text stays empty.
    const Case cases[] = {
        {"", "", ""},
        {"a", "a\0\0\0"s, "\0\0\0a"s},
        {"abcd", "abcd", "dcba"},
        {"abcde", "abcde\0\0\0"s, "dcba\0\0\0e"s},
        {"abcdefgh", "abcdefgh", "dcbahgfe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PLXSortKey(c.text), c.padded) << c.text;
        EXPECT_EQ(PLXSortKeyOrdered(c.text), c.ordered) << c.text;
        // The pointer-plus-length overload must give the same key as the string overload.
        EXPECT_EQ(PLXSortKeyOrdered(c.text.data(), c.text.size()), c.ordered) << c.text;
    }
}

// --- Growth ----------------------------------------------------------------

// Fills a list through `add(i)` and checks the capacity steps 64 -> 84 -> 109
// and the shrink on Clear.
template <typename TList, typename TAdd> void ExpectGrowth(TList& list, TAdd&& add) {
    // A new list has capacity 64. Adding the 65th item grows it by a quarter plus four: 64 + 16 +
    // 4 = 84. The 85th item grows it again: 84 + 21 + 4 = 109. Clear drops the count to 0 and
    // brings the capacity back to 64.
    EXPECT_EQ(list.Capacity(), 64);
    for (int i = 0; i < 64; ++i) {
        add(i);
    }
    EXPECT_EQ(list.Capacity(), 64);
    add(64);
    EXPECT_EQ(list.Capacity(), 84);
    for (int i = 65; i < 85; ++i) {
        add(i);
    }
    EXPECT_EQ(list.Capacity(), 109);
    EXPECT_EQ(list.Count(), 85);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 64);
}

// Each of the four containers must follow the same growth rule. The non-unique list is given keys
// i % 7 so that repeated keys are accepted, and the string keys are padded decimal numbers, so
// they are all distinct.
TEST(ListGrowth, EveryContainerGrowsByAQuarterPlusFourAndShrinksOnClear) {
    std::array<int, 100> objects{};
    {
        TPLXSortedAnsiStringList<int> list;
        ExpectGrowth(list,
                     [&](int i) { list.AddObject(PLXSortKey(std::to_string(i)), &objects[i]); });
    }
    {
        TPLXSortedInt64NotUniqList<int> list;
        ExpectGrowth(list, [&](int i) { list.AddObject(&objects[i], i % 7); });
    }
    {
        TPLXSortedObjectList<int> list;
        ExpectGrowth(list, [&](int i) { list.AddObject(&objects[i]); });
    }
    {
        TPLXObjectList<int> list;
        ExpectGrowth(list, [&](int i) { list.Add(&objects[i]); });
    }
}

// --- TPLXSortedAnsiStringList ----------------------------------------------

TEST(SortedAnsiStringList, AddObjectIfNotExistReportsTheExistingIndex) {
    TPLXSortedAnsiStringList<int> list(TPLXSortMode::psm_Ordered);
    std::array<int, 8> objects{};
    for (int i = 0; i < 8; ++i) {
        list.AddObject(PLXSortKeyOrdered("key" + std::to_string(i)), &objects[i]);
    }
    int other = 0;
    // When the key already exists, AddObjectIfNotExist returns -(index + 1) and stores nothing.
    // key0 sits at index 0 and gives -1, key5 sits at 5 and gives -6, and objects[5] stays in
    // place.
    EXPECT_EQ(list.AddObjectIfNotExist(PLXSortKeyOrdered("key0"), &other), -1);
    EXPECT_EQ(list.AddObjectIfNotExist(PLXSortKeyOrdered("key5"), &other), -6);
    EXPECT_EQ(list.Count(), 8);
    EXPECT_EQ(list.GetObject(5), &objects[5]);
    // The inner try checks the message and then rethrows, so EXPECT_THROW still sees the
    // exception.
    EXPECT_THROW(
        {
            try {
                list.AddObject(PLXSortKeyOrdered("key3"), &other);
            } catch (const EPLXListError& e) {
                EXPECT_STREQ(e.what(), "Duplicate string");
                throw;
            }
        },
        EPLXListError);
}

TEST(SortedAnsiStringList, FindReturnsPositionOrInsertionPoint) {
    TPLXSortedAnsiStringList<int> list(TPLXSortMode::psm_Ordered);
    int a = 1, c = 3;
    list.AddObject(PLXSortKeyOrdered("a"), &a);
    list.AddObject(PLXSortKeyOrdered("c"), &c);
    int index = -1;
    EXPECT_TRUE(list.Find(PLXSortKeyOrdered("c"), index));
    EXPECT_EQ(index, 1);
    // A miss returns false and sets the index to the insertion point: "b" would go at 1, between
    // "a" and "c", and "d" at 2, the end. FindExact and FindObjectObj report a miss as -1 and
    // nullptr.
    EXPECT_FALSE(list.Find(PLXSortKeyOrdered("b"), index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(list.Find(PLXSortKeyOrdered("d"), index));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(list.FindExact(PLXSortKeyOrdered("b")), -1);
    EXPECT_EQ(list.FindObjectObj(PLXSortKeyOrdered("a")), &a);
    EXPECT_EQ(list.FindObjectObj(PLXSortKeyOrdered("b")), nullptr);
}

// Fast mode compares the keys group by group, with the larger group first. BBBB therefore sorts
// before AAAA. AAAA sorts before AAAABBBB because it ends while the leading groups are equal.
// AAAABBBB sorts before AAAAAAAA because its second group, BBBB, is larger.
TEST(SortedAnsiStringList, FastModeOrdersLargerWordsFirstAndPrefixesBeforeLongerKeys) {
    TPLXSortedAnsiStringList<> list; // fast mode is the default
    list.AddObject("AAAA", nullptr);
    list.AddObject("BBBB", nullptr);
    list.AddObject("AAAABBBB", nullptr);
    list.AddObject("AAAAAAAA", nullptr);
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Get(0), "BBBB");
    EXPECT_EQ(list.Get(1), "AAAA");
    EXPECT_EQ(list.Get(2), "AAAABBBB");
    EXPECT_EQ(list.Get(3), "AAAAAAAA");
}

// With ordered keys, ordered mode must give exactly std::sort's byte order of the original texts.
// The texts include an empty one, a prefix ("alp"), a space, an upper-case letter and 0x7F.
TEST(SortedAnsiStringList, OrderedModeWithOrderedKeysIsByteWiseOrder) {
    const std::vector<std::string> texts = {"zeta", "alpha", "alphabet", "Beta", "b",    "",
                                            "alp",  "a\x7f", "a b",      "abc",  "abcd0"};
    TPLXSortedAnsiStringList<> list(TPLXSortMode::psm_Ordered);
    for (const std::string& t : texts) {
        list.AddObject(PLXSortKeyOrdered(t), nullptr);
    }
    std::vector<std::string> expected = texts;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(list.Count(), static_cast<int>(expected.size()));
    for (int i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(list.Get(i), PLXSortKeyOrdered(expected[i])) << "at " << i;
    }
}

// Keys with high bytes (8-bit names) must still be found and kept unique in
// both modes after insertions and deletions: the order has to be consistent
// for any byte values, not only for text below 0x80.
TEST(SortedAnsiStringList, RandomByteKeysSurviveInsertAndDeleteInBothModes) {
    // The fixed seed makes the random keys the same on every run. Keys are stored padded, and
    // duplicates are removed after padding, because for example "a" and "a\0" pad to the same key.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255), len(1, 12);
    std::vector<std::string> keys;
    std::set<std::string> seen;
    while (keys.size() < 600) {
        std::string k(static_cast<std::size_t>(len(rng)), '\0');
        for (char& ch : k) {
            ch = static_cast<char>(byte(rng));
        }
        if (seen.insert(PLXSortKey(k)).second) {
            keys.push_back(PLXSortKey(k));
        }
    }
    // In each mode the test inserts every key, deletes the keys at even positions, and then checks
    // that only the odd ones remain. It also checks that neighbours are strictly increasing under
    // PLXCompareSortKeys for that mode.
    for (TPLXSortMode mode : {TPLXSortMode::psm_Fast, TPLXSortMode::psm_Ordered}) {
        TPLXSortedAnsiStringList<> list(mode);
        for (const std::string& k : keys) {
            ASSERT_GE(list.AddObjectIfNotExist(k, nullptr), 0);
        }
        for (std::size_t i = 0; i < keys.size(); i += 2) {
            const int index = list.FindExact(keys[i]);
            ASSERT_GE(index, 0) << "key " << i;
            list.Delete(index);
        }
        ASSERT_EQ(list.Count(), static_cast<int>(keys.size() / 2));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(list.FindExact(keys[i]) >= 0, i % 2 == 1) << "key " << i;
        }
        for (int i = 1; i < list.Count(); ++i) {
            EXPECT_LT(PLXCompareSortKeys(list.Get(i - 1), list.Get(i), mode), 0) << "at " << i;
        }
    }
}

TEST(SortedAnsiStringList, KeysDifferingOnlyInAnUnpaddedTailStayDistinct) {
    TPLXSortedAnsiStringList<> list;
    // These keys are passed unpadded, five bytes long. The comparison must include the partial
    // last group, or the two keys would collide as duplicates.
    EXPECT_GE(list.AddObjectIfNotExist("abcde", nullptr), 0);
    EXPECT_GE(list.AddObjectIfNotExist("abcdf", nullptr), 0);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_NE(list.FindExact("abcde"), list.FindExact("abcdf"));
}

TEST(SortedAnsiStringList, DeleteIndexOfObjectAndPutObject) {
    TPLXSortedAnsiStringList<int> list;
    int a = 1, b = 2;
    list.AddObject("AAAA", &a);
    list.AddObject("BBBB", &b);
    list.AddObject("CCCC", &a);
    // In fast mode the order is CCCC, BBBB, AAAA. Searching from the end therefore reaches AAAA at
    // index 2 before CCCC at index 0.
    EXPECT_EQ(list.IndexOfObject(&a), list.FindExact("AAAA")); // searched from the end
    list.PutObject(list.FindExact("AAAA"), &b);
    EXPECT_EQ(list.IndexOfObject(&a), list.FindExact("CCCC"));
    list.Delete(list.FindExact("CCCC"));
    EXPECT_EQ(list.IndexOfObject(&a), -1);
    EXPECT_EQ(list.Count(), 2);
}

// Clearing the original must leave the copy with its three entries in order. The copy still points
// at the same object x.
TEST(SortedAnsiStringList, CopyIsIndependentAndKeepsTheOrder) {
    TPLXSortedAnsiStringList<int> list(TPLXSortMode::psm_Ordered);
    int x = 0;
    for (const char* t : {"b", "a", "c"}) {
        list.AddObject(PLXSortKeyOrdered(t), &x);
    }
    TPLXSortedAnsiStringList<int> copy = list.Copy();
    list.Clear();
    ASSERT_EQ(copy.Count(), 3);
    EXPECT_EQ(copy.FindExact(PLXSortKeyOrdered("a")), 0);
    EXPECT_EQ(copy.FindExact(PLXSortKeyOrdered("c")), 2);
    EXPECT_EQ(copy.GetObject(1), &x);
}

// Counts the live instances through the referenced integer, so the test can see when FreeObjects
// deletes them.
struct TCounted {
    explicit TCounted(int& aLive) : live(aLive) { ++live; }
    ~TCounted() { --live; }
    int& live;
};

// FreeObjects deletes each object but keeps the entries, leaving null objects under the same keys.
TEST(SortedAnsiStringList, FreeObjectsDeletesEveryObjectAndClearsReferences) {
    int live = 0;
    TPLXSortedAnsiStringList<TCounted> list;
    for (const char* k : {"AAAA", "BBBB", "CCCC"}) {
        list.AddObject(k, new TCounted(live));
    }
    ASSERT_EQ(live, 3);
    list.FreeObjects();
    EXPECT_EQ(live, 0);
    ASSERT_EQ(list.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list.GetObject(i), nullptr);
    }
}

TEST(Lists, IndexOutsideTheListRaisesAListError) {
    TPLXSortedAnsiStringList<int> strings;
    TPLXObjectList<int> objects;
    int x = 0;
    objects.Add(&x);
    EXPECT_THROW(strings.Get(0), EPLXListError);
    EXPECT_THROW(strings.Delete(-1), EPLXListError);
    // Inserting at Count + 1 is out of range: 1 for the empty string list and 2 for the one-item
    // object list. None of the failed calls changes the count.
    EXPECT_THROW(strings.InsertItem(1, "AAAA", &x), EPLXListError);
    EXPECT_THROW(objects.GetObject(1), EPLXListError);
    EXPECT_THROW(objects.Pull(-1), EPLXListError);
    EXPECT_THROW(objects.InsertItem(2, &x), EPLXListError);
    EXPECT_EQ(objects.Count(), 1);
}

// --- TPLXSortedInt64NotUniqList --------------------------------------------

TEST(SortedInt64NotUniqList, EqualKeysPutTheLastAddedFirst) {
    // A new item with a key equal to existing items goes before them. Each key-100 add therefore
    // returns 1, just after the -5 item, and the last one added ends up first. Find hits the first
    // of the equal keys (1). A miss on 150 gives insertion point 4, before the 200 item.
    TPLXSortedInt64NotUniqList<int> list;
    int a = 1, b = 2, c = 3, early = 0, late = 9;
    list.AddObject(&late, 200);
    list.AddObject(&early, -5);
    EXPECT_EQ(list.AddObject(&a, 100), 1);
    EXPECT_EQ(list.AddObject(&b, 100), 1);
    EXPECT_EQ(list.AddObject(&c, 100), 1);
    const std::vector<int*> expected = {&early, &c, &b, &a, &late};
    ASSERT_EQ(list.Count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list.GetObject(i), expected[i]) << "at " << i;
    }
    int index = -1;
    EXPECT_TRUE(list.Find(100, index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(list.Find(150, index));
    EXPECT_EQ(index, 4);
}

TEST(SortedInt64NotUniqList, ReInsertObjectTimeMovesTheObject) {
    TPLXSortedInt64NotUniqList<int> list;
    int a = 1, b = 2, c = 3;
    list.AddObject(&a, 10);
    list.AddObject(&b, 20);
    list.AddObject(&c, 30);
    // Moving a from key 10 to 25 gives the order b(20), a(25), c(30) and returns a's new index, 1.
    EXPECT_EQ(list.ReInsertObjectTime(&a, 25), 1);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOfObject(&a), 1);
    EXPECT_EQ(list.GetKey(1), 25);
    EXPECT_EQ(list.GetObject(0), &b);
    int absent = 0;
    EXPECT_EQ(list.ReInsertObjectTime(&absent, 0), 0); // not present: simply added
    EXPECT_EQ(list.Count(), 4);
}

// --- TPLXSortedObjectList --------------------------------------------------

TEST(SortedObjectList, KeepsUniqueObjectsInAddressOrder) {
    // The objects live in one array, so address order matches array index order. The list holds 0,
    // 2, 5, 7 and 9, so objects[9] sits at index 4 and an existing-object result is encoded as -5.
    // AddObjectRet returns -1 for an existing object, and DeleteIfExist returns the deleted index
    // or -1.
    std::array<int, 10> objects{};
    TPLXSortedObjectList<int> list;
    for (int i : {7, 2, 9, 0, 5}) {
        EXPECT_GE(list.AddObject(&objects[i]), 0);
    }
    for (int i = 1; i < list.Count(); ++i) {
        EXPECT_LT(list.GetObject(i - 1), list.GetObject(i));
    }
    EXPECT_EQ(list.AddObjectIfNotExist(&objects[0]), -1);
    EXPECT_EQ(list.AddObjectIfNotExist(&objects[9]), -5);
    EXPECT_EQ(list.AddObjectRet(&objects[5]), -1);
    EXPECT_THROW(list.AddObject(&objects[2]), EPLXListError);
    EXPECT_EQ(list.IndexOf(&objects[5]), 2);
    EXPECT_EQ(list.IndexOfObject(&objects[1]), -1);
    EXPECT_EQ(list.DeleteIfExist(&objects[5]), 2);
    EXPECT_EQ(list.DeleteIfExist(&objects[5]), -1);
    EXPECT_EQ(list.Pull(0), &objects[0]);
    EXPECT_EQ(list.Count(), 3);
}

// --- TPLXObjectList --------------------------------------------------------

TEST(ObjectList, KeepsInsertionOrderAndSearchesFromTheEnd) {
    // Add appends and allows duplicates. After the insert at 0 the list is c, a, b, a, so a
    // backward search finds a at 3. Pull(3) leaves c, a, b, and PutObject(1) then gives c, b, b.
    int a = 1, b = 2, c = 3;
    TPLXObjectList<int> list;
    EXPECT_EQ(list.Add(&a), 0);
    EXPECT_EQ(list.Add(&b), 1);
    EXPECT_EQ(list.Add(&a), 2);
    list.InsertItem(0, &c);
    EXPECT_EQ(list.IndexOf(&a), 3);
    EXPECT_EQ(list.IndexOfObject(&c), 0);
    EXPECT_EQ(list.Pull(3), &a);
    EXPECT_EQ(list.IndexOf(&a), 1);
    list.PutObject(1, &b);
    EXPECT_EQ(list.IndexOf(&a), -1);
    list.Delete(0);
    EXPECT_EQ(list.GetObject(0), &b);
    EXPECT_EQ(list.Count(), 2);
}

} // namespace
} // namespace plx
