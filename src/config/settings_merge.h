// The settings document {"state": {...}, "version": ...} and the two merges
// that protect it against lost updates: the main window's three-way merge
// against the content it last loaded, and the viewer windows' narrow merge of
// their own preferences.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tx::config {

inline constexpr std::string_view kConcurrentChange = "CONFIG_CONCURRENT_CHANGE";
inline constexpr std::string_view kViewerWriteDenied = "Viewer settings write denied";
inline constexpr std::size_t kMaxViewerContentBytes = 1'048'576;
// A viewer preference whose compact form reaches this size is dropped.
inline constexpr std::size_t kMaxViewerPreferenceBytes = 16'385;

// Structural equality: same kind, numbers equal in value and both integral or
// both fractional, object members compared by name in any order.
bool json_equal(const json::Value& a, const json::Value& b);

// Compact text with the members of every object in ascending byte order.
std::string compact_json(const json::Value& value);

bool is_viewer_readable_setting(std::string_view name);
bool is_viewer_writable_setting(std::string_view name);

// The stored document merged with what a main window wants written, against
// the document it last loaded (base; none counts as "{}"). Settings the
// writer did not change are never taken from it, and a setting that changed
// both in the store and in the incoming document fails the whole merge with
// "CONFIG_CONCURRENT_CHANGE". Returns the document to write, in compact form.
// A document not in the settings form is Corrupt when it is the stored one,
// Invalid when it is the base or the incoming one.
Result<std::string> merge_settings_three_way(
    std::string_view stored, std::optional<std::string_view> base, std::string_view incoming);

// The stored document with the viewer preferences of `content` taken over
// ("imageViewer…", "quickView…", "miniViewer…" names only). Returns compact text.
Result<std::string> merge_viewer_settings(std::string_view key, std::string_view stored,
                                          std::string_view content);

// The settings document with "state" cut down to what a viewer may read, in
// compact form; "Invalid settings" when the text is not JSON.
Result<std::string> filter_viewer_readable_settings(std::string_view text);

}  // namespace tx::config
