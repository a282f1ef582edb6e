/*
 * Tests IndexList, whose push_back returns an Index handle made of a position and a generation. A
 * removed slot is reused with a new generation, so an old handle then reads as absent instead of
 * reaching the new element. The tests cover get, remove, move_to_back, next, previous, front,
 * back, pop_front and iteration over index and value pairs in list order.
 */
#include "sollan_common/index_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sollan_common::index_list {
namespace {

std::vector<std::string> values(const IndexList<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& [index, value] : list) out.push_back(value);
  return out;
}

TEST(IndexList, KeepsHandlesStableAndDetectsStaleOnes) {
  IndexList<std::string> list;
  const Index a = list.push_back("a");
  const Index b = list.push_back("b");
  const Index c = list.push_back("c");
  // The first element gets position 1 and generation 0. Position 0 is never handed out, as the
  // forged Index{0, 0} below finds nothing.
  EXPECT_EQ(debug::debug(a), "Index(1, 0)");
  EXPECT_EQ(list.remove(b), "b");
  EXPECT_EQ(list.get(b), nullptr);
  // A second removal through the same handle returns nullopt instead of failing.
  EXPECT_EQ(list.remove(b), std::nullopt);
  EXPECT_FALSE(list.move_to_back(b));
  EXPECT_EQ(*list.get(c), "c");

  const Index d = list.push_back("d");  // reuses b's slot with a new generation
  EXPECT_EQ(d.position, b.position);
  EXPECT_NE(d.generation, b.generation);
  EXPECT_EQ(list.get(b), nullptr);
  EXPECT_EQ(values(list), (std::vector<std::string>{"a", "c", "d"}));
  // b is gone and d was appended after c, so c directly follows a.
  EXPECT_EQ(list.next(a), c);
  EXPECT_EQ(list.previous(a), std::nullopt);
  EXPECT_EQ(list.size(), 3u);
}

TEST(IndexList, RelinksToTheBackAndPopsTheFront) {
  IndexList<std::string> list;
  const Index a = list.push_back("a");
  list.push_back("b");
  const Index c = list.push_back("c");
  EXPECT_TRUE(list.move_to_back(a));
  // Moving the current back element again still succeeds and leaves the order as it is.
  EXPECT_TRUE(list.move_to_back(a));
  EXPECT_EQ(values(list), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(list.back(), a);
  auto popped = list.pop_front();
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->second, "b");
  EXPECT_EQ(list.front(), c);
  list.pop_front();
  list.pop_front();
  EXPECT_TRUE(list.empty());
  // Once the list is empty, pop_front, front and back all return nullopt.
  EXPECT_EQ(list.pop_front(), std::nullopt);
  EXPECT_EQ(list.front(), std::nullopt);
  EXPECT_EQ(list.back(), std::nullopt);
}

TEST(IndexList, IgnoresForgedHandles) {
  IndexList<int> list;
  list.push_back(1);
  // A position never handed out, a position beyond the storage and a wrong generation all give
  // nullptr.
  EXPECT_EQ(list.get(Index{0, 0}), nullptr);
  EXPECT_EQ(list.get(Index{9, 0}), nullptr);
  EXPECT_EQ(list.get(Index{1, 5}), nullptr);
}

}  // namespace
}  // namespace sollan_common::index_list
