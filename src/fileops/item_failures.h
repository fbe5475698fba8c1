// The failure list the move, duplicate and delete engines keep: one text per
// failed item, "{item}: {error}", and the two list operations they share.
//
// The prompts show a failure as its item key and its error part. A failure
// the engine made itself keeps its item name and its error apart, so a name
// holding ":" ("notes: May.txt") keeps its whole key and the error stays
// whole; only a text that arrives as one piece (an error text with no item)
// is split, at its first colon. Keys and error parts are trimmed of Unicode
// white space at both ends; a lone text without a colon is its own key
// (trimmed) and its own error part (untrimmed).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tx::fileops {

class FailureText {
 public:
  // "{item}: {error}"; an empty item gives the error text alone.
  static FailureText of_item(std::string item, std::string error);
  // A text that arrives as one piece.
  static FailureText of_text(std::string text);

  std::string text() const;
  std::string item_key() const;
  std::string error_part() const;
  // Appends to the error (the in-use annotation).
  void append_to_error(std::string_view more) { error_ += more; }
  bool error_contains(std::string_view part) const;

  friend bool operator==(const FailureText&, const FailureText&) = default;

 private:
  std::optional<std::string> item_;  // none: a lone text
  std::string error_;
};

using FailureList = std::vector<FailureText>;

// Appends each new text in order unless its item key is already in the list
// (as the list grows): the first text of an item stays.
void merge_item_failures(FailureList& list, std::span<const FailureText> more);

// Removes every text with the given text's item key, keeping the others' order.
void remove_entries_sharing_prefix(FailureList& list, const FailureText& text);

// The texts as the outcome lists them.
std::vector<std::string> failure_texts(const FailureList& list);

// For each path whose own entry is still there (a link is not followed, so a
// link left behind counts even when it dangles): "{name}: Item is still
// present after delete", with the path's file name (the whole path when it
// has none).
FailureList collect_items_still_present(std::span<const std::string> paths);

// For each moved source still there (its own entry, as above): "{name}: Move
// did not complete cleanly" when the destination folder holds an entry of
// its name, else "{name}: Item is still present in the source after move".
FailureList verify_move_sources(std::span<const std::string> sources,
                                std::string_view destination);

}  // namespace tx::fileops
