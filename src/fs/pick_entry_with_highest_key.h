// Picks the best of scored candidates, as the folder-artwork choice does.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tx::fs {

template <class Entry>
using ScoredEntry = std::pair<std::int32_t, Entry>;

// The candidate with the highest score; on equal scores the later one wins.
// The caller seeds `first` with its first candidate (so it needs a non-empty
// list); every losing entry is released, at the latest when `others` is.
template <class Entry>
ScoredEntry<Entry> pick_entry_with_highest_key(ScoredEntry<Entry> first,
                                               std::vector<ScoredEntry<Entry>> others) {
  ScoredEntry<Entry> best = std::move(first);
  for (ScoredEntry<Entry>& candidate : others) {
    if (candidate.first >= best.first) best = std::move(candidate);
  }
  return best;
}

}  // namespace tx::fs
