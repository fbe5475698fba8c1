/*
 * Lays out key sets with the generator's own layout function and checks that the run-time map
 * agrees with it. BuiltMap joins the two halves: the layout decides the slots, and each entry's
 * value is its key's index, so a hit on the wrong entry is noticed. Keys must be found at several
 * sizes, and other texts, like anything asked of an empty map, must give null.
 */
#include "appcontext/perfect_hash_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "perfect_hash_layout.h"

namespace tx::appcontext {
namespace {

// Builds the map the way generated sources do: entries in slot order, the
// value of each entry its key's index.
struct BuiltMap {
  explicit BuiltMap(std::vector<std::string> keys_in) : keys(std::move(keys_in)) {
    layout = embed::lay_out_perfect_hash(keys);
    // Entries go in slot order while values keep the original index: if slot 0 belongs to key 2,
    // the first entry is {keys[2], 2}.
    for (const std::size_t k : layout.key_of_slot) entries.push_back({keys[k], k});
    map = PerfectHashMap<std::size_t>(layout.seed, layout.displacements, entries);
  }
  std::vector<std::string> keys;
  embed::PerfectHashLayout layout;
  std::vector<PerfectHashEntry<std::size_t>> entries;
  PerfectHashMap<std::size_t> map;
};

std::vector<std::string> asset_like_keys(std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) {
    // The counter keeps the keys distinct and the product varies their ends: 2 gives
    // "/assets/module2-15838.js".
    keys.push_back("/assets/module" + std::to_string(i) + "-" + std::to_string(i * 7919 % 100000) +
                   ".js");
  }
  return keys;
}

TEST(PerfectHashMap, EveryKeyFindsItsOwnValueAtAnySize) {
  for (const std::size_t count : {1u, 2u, 3u, 5u, 239u, 5000u}) {
    const BuiltMap built(asset_like_keys(count));
    ASSERT_EQ(built.map.size(), count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t* value = built.map.find(built.keys[k]);
      ASSERT_NE(value, nullptr) << built.keys[k];
      EXPECT_EQ(*value, k);
    }
  }
}

TEST(PerfectHashMap, TextsThatAreNotKeysAreAbsent) {
  // The explicit length keeps the characters behind the NUL. The empty text and this one are real
  // keys, while "/n" below must be absent.
  const BuiltMap built({"/index.html", "/a", "/ab", "", "/assets/x.js", std::string("/n\0ul", 5)});
  EXPECT_NE(built.map.find(""), nullptr);
  EXPECT_NE(built.map.find(std::string_view("/n\0ul", 5)), nullptr);
  const std::string_view kOthers[] = {"/Index.html", "/index.htm", "/index.html/", "a", "/abc",
                                      "/assets/x.j", "/n", " ", std::string_view("\0", 1)};
  for (const std::string_view other : kOthers) {
    EXPECT_EQ(built.map.find(other), nullptr) << other;
  }
  // With six entries, many of these texts land on an occupied slot, so find has to compare the
  // stored key as well.
  for (const std::string& key : asset_like_keys(2000)) {
    EXPECT_EQ(built.map.find(key), nullptr) << key;
  }
}

TEST(PerfectHashMap, EmptyMapFindsNothing) {
  const PerfectHashMap<int> empty;
  EXPECT_EQ(empty.find(""), nullptr);
  EXPECT_EQ(empty.find("/index.html"), nullptr);
  EXPECT_TRUE(embed::lay_out_perfect_hash({}).key_of_slot.empty());
}

}  // namespace
}  // namespace tx::appcontext
