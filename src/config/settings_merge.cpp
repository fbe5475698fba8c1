/*
 * Merges and filters settings documents purely in memory: texts come in, are parsed into values,
 * and a new compact text or an error goes out. Both merges edit a parsed copy of the stored
 * document, so members they do not touch survive, and an early return drops the copy with nothing
 * half merged. Comparisons go through json_equal rather than the text, so member order and spacing
 * do not count as changes. The viewer functions share one prefix test to decide which names they
 * let through.
 */
#include "config/settings_merge.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "json/error.h"
#include "json/json.h"
#include "json/writer.h"

namespace tx::config {

namespace {

constexpr std::string_view kStateMember = "state";
constexpr std::string_view kVersionMember = "version";

constexpr std::array<std::string_view, 3> kViewerPrefixes = {"imageViewer", "quickView",
                                                             "miniViewer"};

constexpr std::array<std::string_view, 8> kViewerReadableNames = {
    "theme",
    "language",
    "uiIconTheme",
    "shortcutConfig",
    "enableOverlayBlur",
    "syntaxHighlighting",
    "enableTransparency",
    "interfaceBackdropEffect",
};

// Turns the parser's exception into an empty result, so each caller can pick the error kind:
// Corrupt for stored text, Invalid for text handed in.
std::optional<json::Value> parse(std::string_view text) {
  try {
    return json::parse_value(text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

bool is_integral(const json::Value& value) {
  return value.is_number_integer();  // signed or unsigned
}

// Both values must be integers. The signs are compared first because one side may be held signed
// and the other unsigned: read as unsigned, -1 would equal 18446744073709551615.
bool integers_equal(const json::Value& a, const json::Value& b) {
  const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

// The kinds a viewer preference must keep; null and array count as one.
enum class PreferenceKind : std::uint8_t { NullOrArray, Boolean, Number, String, Object };

PreferenceKind preference_kind(const json::Value& value) {
  if (value.is_boolean()) return PreferenceKind::Boolean;
  if (value.is_number()) return PreferenceKind::Number;
  if (value.is_string()) return PreferenceKind::String;
  if (value.is_object()) return PreferenceKind::Object;
  return PreferenceKind::NullOrArray;
}

// The pointer leads into the object itself, so it is good only while that object lives and the
// member stays in place.
const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::unexpected<Error> invalid_settings(std::string_view text) {
  return fail_text(ErrorKind::Invalid, std::string(text));
}

std::unexpected<Error> stored_damaged(std::string_view text) {
  return fail_text(ErrorKind::Corrupt, std::string(text));
}

// Both sides changed the same setting; there is no finer kind for it.
std::unexpected<Error> concurrent_change() {
  return fail_text(ErrorKind::Other, std::string(kConcurrentChange));
}

bool has_viewer_prefix(std::string_view name) {
  return std::any_of(kViewerPrefixes.begin(), kViewerPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The stored "version" after the merge, or nothing on a conflict. Each side
// is null when it has no "version" member.
std::optional<const json::Value*> settle_version(const json::Value* stored, const json::Value* base,
                                                 const json::Value& incoming) {
  // With 3 as stored and base, an incoming 4 wins. With stored 4 and base 3, an incoming 3 or 4
  // keeps the stored 4, and an incoming 5 is a conflict.
  if (stored && base) {
    if (json_equal(*stored, *base)) return &incoming;
    if (json_equal(*stored, incoming) || json_equal(*base, incoming)) return stored;
    return std::nullopt;
  }
  if (stored) return json_equal(*stored, incoming) ? std::optional(stored) : std::nullopt;
  // The store has lost a version the writer loaded: an unchanged one is put back, a changed one is
  // a conflict.
  if (base) return json_equal(*base, incoming) ? std::optional(&incoming) : std::nullopt;
  return &incoming;
}

}  // namespace

bool json_equal(const json::Value& a, const json::Value& b) {
  // Settled before the type check, since signed and unsigned integers have different types though
  // 5 equals 5 in either. An integer never equals a fraction here, so 1 and 1.0 differ.
  if (is_integral(a) || is_integral(b)) {
    return is_integral(a) && is_integral(b) && integers_equal(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case json::Value::value_t::array:
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), json_equal);
    case json::Value::value_t::object: {
      // Names are unique within an object, so with equal sizes it is enough to find each member of
      // a in b.
      if (a.size() != b.size()) return false;
      for (auto item = a.begin(); item != a.end(); ++item) {
        const json::Value* other = member(b, item.key());
        if (!other || !json_equal(item.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::string compact_json(const json::Value& value) {
  std::string out;
  json::Writer writer(out, json::Style::Compact);
  writer.value(value);
  return out;
}

// The wider of the two sets: "theme" can be read but not written by a viewer, while a prefixed
// name passes both tests.
bool is_viewer_readable_setting(std::string_view name) {
  return has_viewer_prefix(name) ||
         std::find(kViewerReadableNames.begin(), kViewerReadableNames.end(), name) !=
             kViewerReadableNames.end();
}

bool is_viewer_writable_setting(std::string_view name) { return has_viewer_prefix(name); }

Result<std::string> merge_settings_three_way(
    std::string_view stored_text, std::optional<std::string_view> base_text,
    std::string_view incoming_text) {
  auto stored = parse(stored_text);
  if (!stored) return stored_damaged("Invalid stored settings");
  const auto base = parse(base_text.value_or("{}"));
  if (!base) return invalid_settings("Invalid settings baseline");
  const auto incoming = parse(incoming_text);
  if (!incoming) return invalid_settings("Invalid incoming settings");

  const json::Value* incoming_state = member(*incoming, kStateMember);
  if (!incoming_state || !incoming_state->is_object()) return invalid_settings("Invalid settings state");
  if (!stored->is_object()) return stored_damaged("Invalid stored settings");
  // Gives a store such as "{}" an empty state, so a first save has somewhere to put its settings.
  if (!stored->contains(kStateMember)) (*stored)[std::string(kStateMember)] = json::Value::object();
  json::Value& stored_state = (*stored)[std::string(kStateMember)];
  if (!stored_state.is_object()) return stored_damaged("Invalid stored settings state");
  const json::Value no_state = json::Value::object();
  const json::Value* base_state = member(*base, kStateMember);
  // Without a usable base state each incoming setting counts as new, and then conflicts with any
  // different value already stored.
  if (!base_state || !base_state->is_object()) base_state = &no_state;

  // Only names present in the incoming state are visited, so a setting the writer leaves out stays
  // in the store as it is.
  for (auto item = incoming_state->begin(); item != incoming_state->end(); ++item) {
    const std::string& name = item.key();
    const json::Value& wanted = item.value();
    const json::Value* before = member(*base_state, name);
    if (before && json_equal(*before, wanted)) continue;  // this writer left it alone
    auto current = stored_state.find(name);
    if (current != stored_state.end()) {
      // With base 1 and wanted 2, a stored 1 is overwritten, a stored 3 is a conflict, and a
      // stored 2 passes because both sides agree. A setting missing from the base counts as
      // changed elsewhere.
      const bool changed_elsewhere = !before || !json_equal(*current, *before);
      if (!json_equal(*current, wanted) && changed_elsewhere) return concurrent_change();
      *current = wanted;
    } else {
      // Someone removed a setting this writer changed.
      if (before) return concurrent_change();
      stored_state[name] = wanted;
    }
  }

  // An incoming document without a version leaves the stored one alone.
  if (const json::Value* incoming_version = member(*incoming, kVersionMember)) {
    const auto settled = settle_version(member(*stored, kVersionMember),
                                        member(*base, kVersionMember), *incoming_version);
    if (!settled) return concurrent_change();
    json::Value version = **settled;  // copied: it may point into *stored
    (*stored)[std::string(kVersionMember)] = std::move(version);
  }
  return compact_json(*stored);
}

Result<std::string> merge_viewer_settings(std::string_view key, std::string_view stored_text,
                                          std::string_view content) {
  // Checked before any parsing, which also bounds the text the parser is given; exactly 1,048,576
  // bytes still passes.
  if (key != "tx-settings" || content.empty() || content.size() > kMaxViewerContentBytes) {
    return fail_text(ErrorKind::Denied, std::string(kViewerWriteDenied));
  }
  auto stored = parse(stored_text);
  if (!stored) return stored_damaged("Viewer settings not initialized");
  const auto offered = parse(content);
  if (!offered) return invalid_settings("Invalid viewer settings");
  const json::Value* offered_state = member(*offered, kStateMember);
  if (!offered_state || !offered_state->is_object()) return invalid_settings("Invalid viewer preferences");
  if (!stored->is_object()) return stored_damaged("Invalid existing preferences");
  // Unlike the three-way merge, a missing state is an error here: a viewer can only add to
  // settings that already exist.
  auto stored_state = stored->find(kStateMember);
  if (stored_state == stored->end() || !stored_state->is_object()) {
    return stored_damaged("Invalid existing preferences");
  }

  for (auto item = offered_state->begin(); item != offered_state->end(); ++item) {
    // Other names are passed over without an error, so a viewer may send back its whole state and
    // still change only its own preferences.
    if (!is_viewer_writable_setting(item.key())) continue;
    std::string written;
    try {
      written = compact_json(item.value());
    } catch (const std::exception&) {
      return invalid_settings("Invalid preference");
    }
    // The size is that of the JSON text, quotes included: a string of 16,382 plain ASCII letters
    // gives 16,384 bytes and is kept, one letter more is skipped.
    if (written.size() >= kMaxViewerPreferenceBytes) continue;
    auto existing = stored_state->find(item.key());
    // A stored true is not replaced by "yes"; the stored value stays and the loop goes on. A name
    // not stored yet has no kind to keep and is accepted with any.
    if (existing != stored_state->end() &&
        preference_kind(*existing) != preference_kind(item.value())) {
      continue;
    }
    (*stored_state)[item.key()] = item.value();
  }
  return compact_json(*stored);
}

Result<std::string> filter_viewer_readable_settings(std::string_view text) {
  auto document = parse(text);
  if (!document) return stored_damaged("Invalid settings");
  if (document->is_object()) {
    auto state = document->find(kStateMember);
    if (state != document->end() && state->is_object()) {
      for (auto item = state->begin(); item != state->end();) {
        // Erasing invalidates the iterator and returns the one after it, so the step is taken here
        // and the loop header has none.
        item = is_viewer_readable_setting(item.key()) ? std::next(item) : state->erase(item);
      }
    }
  }
  return compact_json(*document);
}

}  // namespace tx::config
