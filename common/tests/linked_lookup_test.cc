/*
 * Tests LinkedLookup, a key-to-value map that keeps entries in order. push_back appends a new key,
 * or for a present key replaces the value, moves the entry to the back and returns the old value.
 * get reads without changing the order, move_to_back refreshes an entry, and pop_front removes the
 * oldest entry. Absent keys leave the map unchanged, and move-only values are supported.
 */
#include "sollan_common/linked_lookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sollan_common/types.h"

namespace sollan_common::linked_lookup {
namespace {

using Entries = std::vector<std::pair<int, std::string>>;

// Empties the map oldest first.
Entries drain(LinkedLookup<int, std::string>& lookup) {
  // Pops until pop_front gives nullopt, then checks that len agrees the map is empty.
  Entries out;
  while (auto entry = lookup.pop_front()) out.push_back(std::move(*entry));
  EXPECT_EQ(lookup.len(), 0u);
  return out;
}

LinkedLookup<int, std::string> with(const Entries& entries) {
  LinkedLookup<int, std::string> lookup;
  // Entries are pushed in the given order, so the first entry becomes the front.
  for (const auto& [key, value] : entries) lookup.push_back(key, value);
  return lookup;
}

TEST(LinkedLookup, PushOfAPresentKeyReplacesItAtTheBack) {
  auto lookup = with({{1, "a"}, {2, "b"}, {3, "c"}});
  // The old value "a" is returned, len stays 3, and key 1 now sits behind 3.
  EXPECT_EQ(lookup.push_back(1, "A"), "a");
  EXPECT_EQ(lookup.len(), 3u);
  EXPECT_EQ(*lookup.get(1), "A");
  EXPECT_EQ(lookup.push_back(4, "d"), std::nullopt);
  EXPECT_EQ(drain(lookup), (Entries{{2, "b"}, {3, "c"}, {1, "A"}, {4, "d"}}));
}

TEST(LinkedLookup, MoveToBack) {
  const struct {
    Entries initial;
    int key;
    bool expected;
    Entries order;
  } cases[] = {
      {{{1, "a"}, {2, "b"}, {3, "c"}}, 1, true, {{2, "b"}, {3, "c"}, {1, "a"}}},
      {{{1, "a"}, {2, "b"}, {3, "c"}}, 2, true, {{1, "a"}, {3, "c"}, {2, "b"}}},
      {{{1, "a"}, {2, "b"}, {3, "c"}}, 3, true, {{1, "a"}, {2, "b"}, {3, "c"}}},  // already the back
      {{{1, "a"}}, 1, true, {{1, "a"}}},
      {{{1, "a"}, {2, "b"}}, 9, false, {{1, "a"}, {2, "b"}}},
      {{}, 1, false, {}},
  };
  // move_to_back returns true for any present key, including the current back. It returns false,
  // with no change, for an absent key or an empty map.
  for (const auto& c : cases) {
    auto lookup = with(c.initial);
    EXPECT_EQ(lookup.move_to_back(c.key), c.expected) << c.key;
    EXPECT_EQ(drain(lookup), c.order) << c.key;
  }
}

TEST(LinkedLookup, AbsentKeysChangeNothing) {
  auto lookup = with({{1, "a"}, {2, "b"}});
  EXPECT_EQ(lookup.get(9), nullptr);
  EXPECT_EQ(lookup.remove(9), std::nullopt);
  EXPECT_FALSE(lookup.move_to_back(9));
  EXPECT_EQ(lookup.len(), 2u);
  EXPECT_EQ(drain(lookup), (Entries{{1, "a"}, {2, "b"}}));

  LinkedLookup<int, std::string> empty;
  EXPECT_EQ(empty.get(1), nullptr);
  EXPECT_EQ(empty.pop_front(), std::nullopt);
}

TEST(LinkedLookup, GetDoesNotRefreshButMoveToBackDoes) {
  auto lookup = with({{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(*lookup.get(1), "a");
  lookup.move_to_back(1);
  // Key 1 was moved behind 3, so 2 is now the oldest entry, even though get(1) ran first.
  EXPECT_EQ(lookup.pop_front(), (std::pair<int, std::string>(2, "b")));
  EXPECT_EQ(lookup.pop_front(), (std::pair<int, std::string>(3, "c")));
}

TEST(LinkedLookup, RemoveThenReuseKeepsHandlesStraight) {
  // Removal frees list slots that later pushes reuse; the entries must stay keyed correctly.
  auto lookup = with({{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(lookup.remove(2), "b");
  EXPECT_EQ(lookup.get(2), nullptr);
  // Key 4 goes behind 3 and may reuse the slot freed by 2. It must still be found under key 4.
  EXPECT_EQ(lookup.push_back(4, "d"), std::nullopt);
  // Replacing key 3 moves it behind 4, then moving 1 leaves the order 4, 3, 1.
  EXPECT_EQ(lookup.push_back(3, "C"), "c");
  EXPECT_TRUE(lookup.move_to_back(1));
  EXPECT_EQ(*lookup.get(4), "d");
  EXPECT_EQ(drain(lookup), (Entries{{4, "d"}, {3, "C"}, {1, "a"}}));
}

TEST(LinkedLookup, InodeKeysAndMoveOnlyValues) {
  using types::InodeIdV1;
  // Values are move-only, so push_back must move them in and hand back the replaced pointer.
  // remove likewise moves the stored pointer out.
  LinkedLookup<InodeIdV1, std::unique_ptr<InodeIdV1>> ancestors;
  ancestors.push_back(InodeIdV1{5}, std::make_unique<InodeIdV1>(InodeIdV1{1}));
  auto old = ancestors.push_back(InodeIdV1{5}, std::make_unique<InodeIdV1>(InodeIdV1{2}));
  ASSERT_TRUE(old);
  EXPECT_EQ(**old, InodeIdV1{1});
  EXPECT_EQ(**ancestors.get(InodeIdV1{5}), InodeIdV1{2});
  EXPECT_EQ(*ancestors.remove(InodeIdV1{5}).value(), InodeIdV1{2});
  EXPECT_EQ(ancestors.len(), 0u);
}

}  // namespace
}  // namespace sollan_common::linked_lookup
