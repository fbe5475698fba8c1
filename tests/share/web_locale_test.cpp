/*
 * Checks how a visitor's language is chosen and how texts are then found in it. Negotiation turns
 * an Accept-Language header into one of the catalog tags, with English when nothing fits. Text
 * lookup and marker substitution take such a tag and fall back to English for an unknown one, and
 * to the key itself for an unknown text. The last test covers which settings entries count as web
 * texts.
 */
#include "share/web_locale.h"

#include <gtest/gtest.h>

namespace tx::share {
namespace web_locale_test {

// The view is read after the local header list is gone, so it must not point into the header's
// text.
std::string_view negotiate(std::optional<std::string> header) {
  http::HeaderList headers;
  if (header) headers.emplace_back("Accept-Language", *header);
  return negotiate_web_language(headers);
}

TEST(WebLocale, Negotiation) {
  // The highest q wins, not the first place: "de;q=0.5, ja;q=0.9" gives ja-JP. Equal weights go to
  // the earlier entry, and q=0 rules a language out.
  const struct {
    std::optional<std::string> header;
    std::string_view tag;
  } cases[] = {
      {std::nullopt, "en"},
      {"fr-CA,fr;q=0.9,en;q=0.8", "fr"},
      {"de;q=0.5, ja;q=0.9", "ja-JP"},
      {"it,de", "it"},
      {"pt-PT,pt;q=0.9,en;q=0.8", "en"},
      {"PT-br", "pt-BR"},
      {"zh-TW,zh;q=0.8", "zh-CN"},
      {"zh-Hant", "en"},
      {"zh-Hans-CN", "en"},
      {"es-MX", "es-419"},
      {"es-419", "es-419"},
      {"es-ES", "es"},
      {"es", "es"},
      {"en;q=0, fr;q=0", "en"},
      {"ru;q=2,fr", "ru"},
      {"fr ;q=0.5", "en"},
      {"de;q=abc;q=0.7,fr;q=0.6", "de"},
      {"*", "en"},
      {"fr\xC3\xA9", "en"},
      {"ko-KR;q=0.2,xx,cs", "cs-CZ"},
      {",,pl", "pl-PL"},
      {"uk;q=0.3,tr;q=0.3", "uk-UA"},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate(c.header), c.tag) << c.header.value_or("(none)");
}

TEST(WebLocale, EveryCatalogHoldsTheSameFortyFiveTexts) {
  const json::Value& english = locale_catalog("en");
  std::size_t web_texts = 0;
  for (const auto& [key, value] : english.items()) web_texts += key.starts_with(kWebTextPrefix) ? 1 : 0;
  EXPECT_EQ(web_texts, 45u);
  for (const std::string_view tag : kWebLanguages) {
    const json::Value& catalog = locale_catalog(tag);
    // Goes through all English keys, not only the 45 web texts, so a text missing from any catalog
    // fails with its language and key.
    for (const auto& [key, value] : english.items())
      EXPECT_TRUE(catalog.contains(key) && catalog[key].is_string()) << tag << " " << key;
  }
  EXPECT_EQ(web_text("fr", "items"), "{{count}} éléments");
  EXPECT_EQ(web_text("cs-CZ", "items"), "Položky {{count}}");
  EXPECT_EQ(web_text("es-419", "position"), "{{current}} de {{count}}");
  EXPECT_EQ(web_text("pt-BR", "position"), "{{current}}/{{count}}");
  // An unknown tag reads English; a key nobody has reads as itself.
  EXPECT_EQ(web_text("fr-FR", "back"), "Back");
  EXPECT_EQ(web_text("de", "nothing"), "nothing");
}

TEST(WebLocale, MarkerSubstitution) {
  EXPECT_EQ(substitute_i18n("<b>{{I18N:back}}</b>{{I18N:nothing}}", "en"), "<b>Back</b>nothing");
  EXPECT_EQ(substitute_i18n("{{I18N:}} {{I18N: back}} {{I18N:back}", "en"), "{{I18N:}} {{I18N: back}} {{I18N:back}");
  // Inserted texts are escaped and never searched again.
  EXPECT_EQ(substitute_i18n("{{I18N:formats}}", "en"), "Playback depends on your browser’s supported formats.");
  // Only the inner pair of braces belongs to the marker; the outer one stays as text.
  EXPECT_EQ(substitute_i18n("{{{I18N:back}}}", "en"), "{Back}");
}

TEST(WebLocale, MessageSelection) {
  const auto taken = select_quick_server_web_messages("quickServer.web.back", json::Value("Back"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, "back");
  EXPECT_EQ(taken->second, json::Value("Back"));
  // The bare prefix is accepted with an empty key, and the value's type is not looked at.
  EXPECT_EQ(select_quick_server_web_messages("quickServer.web.", json::Value(1))->first, "");
  EXPECT_FALSE(select_quick_server_web_messages("quickServer.Web.back", json::Value("x")));
  EXPECT_FALSE(select_quick_server_web_messages("app.title", json::Value("x")));
}

}  // namespace web_locale_test
}  // namespace tx::share
