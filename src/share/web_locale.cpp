/*
 * Turns an Accept-Language header into one of the supported tags and fills page text in that
 * language. Negotiation splits the header into weighted tags, sorts them and takes the first that
 * maps to a catalog. That tag then picks a catalog, parsed on first use into a static array that
 * callers share; web_text looks up one message in it and substitute_i18n fills a template's
 * markers through web_text. A message missing in the chosen language falls back to English and
 * then to its key, so a page still gets some text.
 */
#include "share/web_locale.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "appcontext/app_content.h"
#include "share/share_response.h"

namespace tx::share {

namespace {

// The flag can be neither copied nor moved, so the slots sit in a fixed array and are filled in
// place.
struct CatalogSlot {
  std::once_flag once;
  json::Value value;
};

std::array<CatalogSlot, kWebLanguages.size()>& catalog_slots() {
  static std::array<CatalogSlot, kWebLanguages.size()> slots;
  return slots;
}

// The catalogs are part of the program, so no later request could recover from a broken one; the
// process stops instead.
[[noreturn]] void invalid_catalog() {
  std::fputs("valid locale catalog\n", stderr);
  std::abort();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<float> parse_weight(std::string_view text) {
  // from_chars takes no leading plus, so it is dropped first. The number must fill the whole text:
  // "0.8" gives a weight, "0.8x" gives nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('-') && text.size() == 1) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// IEEE 754 total order as a signed integer.
std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // With the sign bit set the mask is 0x7FFFFFFF, which flips the other bits so that -2 sorts
  // below -1; without it the bits stay as they are. Even NaN gets a fixed place, which keeps the
  // sort's comparison consistent.
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

// Expects a lower-case tag, as the comparisons are exact. The region matters for some languages
// only: "de-at" gives "de" and "es-mx" gives "es-419", while "pt-pt" and "zh-tw" give nothing, so
// the search moves on to the visitor's next choice.
std::optional<std::string_view> language_of(const std::string& tag) {
  const std::string_view primary = std::string_view(tag).substr(0, tag.find('-'));
  if (primary.size() != 2) return std::nullopt;
  if (primary == "en") return "en";
  if (primary == "fr") return "fr";
  if (primary == "de") return "de";
  if (primary == "it") return "it";
  if (primary == "ru") return "ru";
  if (primary == "pt") return tag == "pt-br" ? std::optional<std::string_view>("pt-BR") : std::nullopt;
  if (primary == "pl") return "pl-PL";
  if (primary == "zh") {
    if (tag == "zh" || tag == "zh-cn" || tag == "zh-sg" || tag == "zh-hans") return "zh-CN";
    return std::nullopt;
  }
  if (primary == "tr") return "tr-TR";
  if (primary == "uk") return "uk-UA";
  if (primary == "ja") return "ja-JP";
  if (primary == "ko") return "ko-KR";
  if (primary == "cs") return "cs-CZ";
  if (primary == "es") return tag == "es" || tag == "es-es" ? "es" : "es-419";
  return std::nullopt;
}

const json::Value* text_entry(const json::Value& catalog, const std::string& key) {
  const auto found = catalog.find(key);
  return found != catalog.end() && found->is_string() ? &*found : nullptr;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string_view negotiate_web_language(const http::HeaderList& headers) {
  std::string_view header = "en";
  if (const std::string* value = http::find_header(headers, "accept-language"); value && is_visible_header_text(*value))
    header = *value;
  struct Item {
    std::string tag;
    float weight;
  };
  std::vector<Item> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = header.find(',', start);
    const std::string_view item = trim(header.substr(start, comma == std::string_view::npos ? comma : comma - start));
    const std::size_t semicolon = item.find(';');
    Item parsed{ascii_lower(item.substr(0, semicolon)), 1.0f};
    if (semicolon != std::string_view::npos) {
      std::string_view parameters = item.substr(semicolon + 1);
      for (;;) {
        const std::size_t next = parameters.find(';');
        const std::string_view parameter = trim(parameters.substr(0, next));
        if (parameter.starts_with("q=")) {
          // The first weight that parses wins; an unreadable one is passed over, and the tag keeps
          // 1 if no readable one follows.
          if (const auto weight = parse_weight(parameter.substr(2))) {
            parsed.weight = *weight;
            break;
          }
        }
        if (next == std::string_view::npos) break;
        parameters.remove_prefix(next + 1);
      }
    }
    items.push_back(std::move(parsed));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Stable, so equal weights keep the header's order: "fr;q=0.5, de, it;q=0.5" is tried as de, fr,
  // it.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return total_order_key(a.weight) > total_order_key(b.weight);
  });
  for (const Item& item : items) {
    // Zero means the visitor does not want the language, so it is passed over here; the fallback
    // below can still return "en".
    if (item.weight <= 0) continue;
    if (const auto language = language_of(item.tag)) return *language;
  }
  return "en";
}

const json::Value& locale_catalog(std::string_view tag) {
  std::size_t slot = 0;
  for (std::size_t i = 1; i < kWebLanguages.size(); ++i)
    if (kWebLanguages[i] == tag) slot = i;
  CatalogSlot& catalog = catalog_slots()[slot];
  // Concurrent first callers wait here until one of them has parsed the catalog. The returned
  // reference stays valid because the slots are static.
  std::call_once(catalog.once, [&catalog, slot] {
    const auto text =
        appcontext::built_in_assets().lookup_asset("/locales/" + std::string(kWebLanguages[slot]) + ".json");
    if (!text) invalid_catalog();
    catalog.value = json::Value::parse(*text, nullptr, false);
    if (catalog.value.is_discarded() || !catalog.value.is_object()) invalid_catalog();
  });
  return catalog.value;
}

std::string web_text(std::string_view tag, std::string_view short_key) {
  const std::string key = std::string(kWebTextPrefix) + std::string(short_key);
  if (const json::Value* text = text_entry(locale_catalog(tag), key)) return text->get<std::string>();
  if (const json::Value* text = text_entry(locale_catalog("en"), key)) return text->get<std::string>();
  return std::string(short_key);
}

std::string substitute_i18n(std::string_view text, std::string_view tag) {
  constexpr std::string_view kOpen = "{{I18N:";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t marker = text.find(kOpen, at);
    if (marker == std::string_view::npos) break;
    std::size_t end = marker + kOpen.size();
    while (end < text.size() && is_word_char(text[end])) ++end;
    // An empty or unclosed key leaves the marker as plain text. Only its first brace is copied
    // before the search resumes, so a marker starting inside the broken one is still found: in
    // "{{I18N:{{I18N:title}}" the first seven characters stay and the rest is replaced.
    if (end == marker + kOpen.size() || text.substr(end, 2) != "}}") {
      out.append(text.substr(at, marker + 1 - at));
      at = marker + 1;
      continue;
    }
    out.append(text.substr(at, marker - at));
    out += escape_html(web_text(tag, text.substr(marker + kOpen.size(), end - marker - kOpen.size())));
    at = end + 2;
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::pair<std::string, json::Value>> select_quick_server_web_messages(std::string_view key,
                                                                                    const json::Value& value) {
  if (!key.starts_with(kWebTextPrefix)) return std::nullopt;
  return std::pair{std::string(key.substr(kWebTextPrefix.size())), value};
}

}  // namespace tx::share
