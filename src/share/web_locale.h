// The share pages speak the visitor's language: one of fifteen catalogs,
// chosen from Accept-Language, built into the program and parsed on first
// use; the pages take the catalog entries under "quickServer.web.".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_server.h"
#include "json/value.h"

namespace tx::share {

inline constexpr std::array<std::string_view, 15> kWebLanguages = {
    "en", "es", "es-419", "fr", "de", "it", "ru", "pt-BR", "pl-PL", "zh-CN", "tr-TR", "uk-UA", "ja-JP", "ko-KR", "cs-CZ",
};

inline constexpr std::string_view kWebTextPrefix = "quickServer.web.";

// One of the fifteen tags; "en" when nothing in the header is supported.
std::string_view negotiate_web_language(const http::HeaderList& headers);

// The tag's catalog; English for "en" and for any tag that is not one of
// the others exactly. Parsed once, shared read-only afterwards.
const json::Value& locale_catalog(std::string_view tag);

// The tag's text, else the English one, else the short key itself.
std::string web_text(std::string_view tag, std::string_view short_key);

// Each "{{I18N:key}}" replaced by the escaped text of that key, in one pass.
std::string substitute_i18n(std::string_view text, std::string_view tag);

// One entry of a catalog as the page's message table takes it: the key
// without the "quickServer.web." prefix and the value unchanged; nothing for
// a key without the prefix.
std::optional<std::pair<std::string, json::Value>> select_quick_server_web_messages(std::string_view key,
                                                                                    const json::Value& value);

}  // namespace tx::share
