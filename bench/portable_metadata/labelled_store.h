// A managed root whose store holds many labelled and tagged items, filled
// in one transaction, for the overlay benchmarks.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_store.h"

namespace tx::bench {

// Item i lies in "Folder <i / 10,000>" and pairs with its neighbour as a RAW
// and its JPEG, so a folder of 10,000 items holds 5,000 detected stacks.
inline std::string labelled_item(const std::string& root, std::size_t index) {
  return fmt::format("{}/Folder {}/IMG_{:06}.{}", root, index / 10'000, index / 2, index % 2 ? "CR2" : "JPG");
}

inline std::vector<std::string> labelled_folder(const std::string& root, std::size_t folder) {
  std::vector<std::string> paths;
  for (std::size_t i = folder * 10'000; i < (folder + 1) * 10'000; ++i) paths.push_back(labelled_item(root, i));
  return paths;
}

// Every item gets the label "review" and the tags t1 and t2; false when the
// store cannot be made.
inline bool fill_labelled_store(const std::string& root, std::size_t items) {
  auto store = portable_metadata::open_metadata_store(root);
  if (!store || !store->execute("BEGIN IMMEDIATE") ||
      !store->execute("INSERT INTO tags VALUES ('t1', 'One', 'one', '#111'), ('t2', 'Two', 'two', '#222')")) {
    return false;
  }
  auto label = store->prepare("INSERT INTO item_metadata VALUES (?1, 'review', ?2)");
  auto tag = store->prepare("INSERT INTO item_tags VALUES (?1, ?2, ?3)");
  if (!label || !tag) return false;
  const auto now = portable_metadata::now_rfc3339();
  for (std::size_t i = 0; i < items; ++i) {
    const auto key = *portable_metadata::relative_item_key(root, labelled_item(root, i));
    label->reset();
    label->bind(1, key).bind(2, now);
    if (!label->run()) return false;
    for (const auto* id : {"t1", "t2"}) {
      tag->reset();
      tag->bind(1, key).bind(2, id).bind(3, now);
      if (!tag->run()) return false;
    }
  }
  return static_cast<bool>(store->execute("COMMIT"));
}

}  // namespace tx::bench
