/*
 * Pins the values built into the application configuration and checks the places that have to
 * agree with them. Most tests read one shared configuration, compare it with literals, and then
 * hold it against a second source: the package information, the defaults of a window definition or
 * the self-update settings. Two tests feed good and bad texts to the version parser and the URL
 * check. The last one builds the whole application context and compares data pointers to see that
 * icon and assets are referred to in place. A new release or a changed endpoint therefore needs
 * edits to several literals here.
 */
#include "appcontext/app_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appcontext/app_content.h"
#include "appcontext/application_context.h"
#include "config/update_settings.h"

namespace tx::appcontext {
namespace {

using ::testing::ElementsAre;

const ApplicationConfig& config() { return built_in_config(); }

TEST(ApplicationConfig, IdentityAndVersion) {
  EXPECT_EQ(config().product_name, "Tarvex");
  EXPECT_EQ(config().version, "0.9.60");
  EXPECT_EQ(config().identifier, "app.tarvex.tarvex");
  EXPECT_EQ(config().dev_server_url, "http://localhost:1420");
  EXPECT_TRUE(is_absolute_url(*config().dev_server_url));

  const PackageInformation package = build_package_information();
  EXPECT_EQ(package.name, "Tarvex");
  EXPECT_EQ(package.short_name, "Tarvex");
  EXPECT_EQ(package.package_id, "tarvex");
  EXPECT_EQ(package.description, "Modern Orthodox File Manager for Windows 11");
  EXPECT_EQ(package.version, (SemanticVersion{0, 9, 60, "", ""}));
  // The text and the parts must agree: "0.9.60" has to parse to {0, 9, 60} with empty pre-release
  // and build parts.
  EXPECT_EQ(parse_semantic_version(*config().version), package.version);
}

TEST(ApplicationConfig, OneMainWindowCentredHiddenFramelessTransparent) {
  // Ends the test unless there is exactly one window, because front() on an empty list is
  // undefined.
  ASSERT_EQ(config().windows.size(), 1u);
  const WindowDefinition& main = config().main_window();
  // Compares addresses, so main_window() has to hand out the list's own element and not an equal
  // copy.
  EXPECT_EQ(&main, &config().windows.front());
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tarvex");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_FALSE(main.max_height.has_value());
  EXPECT_FALSE(main.x.has_value());
  EXPECT_FALSE(main.y.has_value());
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent);

  // Everything else, the label and page included, is what a definition
  // holds for a key it leaves out.
  WindowDefinition rest = main;
  const WindowDefinition defaults;
  // Puts the nine fields that the main window sets back to their defaults, so the comparison that
  // follows sees just the remaining ones. When the main window sets another field, that field has
  // to be checked above and reset here as well.
  rest.title = defaults.title;
  rest.width = defaults.width;
  rest.height = defaults.height;
  rest.min_width = defaults.min_width;
  rest.min_height = defaults.min_height;
  rest.center = defaults.center;
  rest.visible = defaults.visible;
  rest.decorations = defaults.decorations;
  rest.transparent = defaults.transparent;
  EXPECT_EQ(rest, defaults);
  // Equality with the defaults says nothing about what the defaults are, so the flags are pinned
  // here: these are true, the next group false. A single wrong flag fails its whole expression
  // without being named.
  EXPECT_TRUE(defaults.resizable && defaults.maximizable && defaults.minimizable &&
              defaults.closable && defaults.focus && defaults.focusable && defaults.shadow &&
              defaults.drag_drop_enabled && defaults.allow_link_preview);
  EXPECT_FALSE(defaults.fullscreen || defaults.maximized || defaults.always_on_top ||
               defaults.always_on_bottom || defaults.visible_on_all_workspaces ||
               defaults.skip_taskbar || defaults.content_protected || defaults.incognito ||
               defaults.javascript_disabled || defaults.zoom_hotkeys_enabled ||
               defaults.browser_extensions_enabled || defaults.use_https_scheme ||
               defaults.hidden_title || defaults.accept_first_mouse ||
               defaults.disable_input_accessory_view);
  EXPECT_EQ(defaults.scroll_bar_style, "default");
}

TEST(ApplicationConfig, PolicyHasSixDirectivesInOrder) {
  // Compared as one text, so the order, the spacing and the missing final semicolon all count.
  // There is no script-src here; completing the policy derives it from default-src.
  EXPECT_EQ(config().content_security_policy,
            "default-src 'self'; "
            "connect-src 'self' https://tarvex.app https://artwork.tarvex.app "
            "https://lyrics.tarvex.app https://tiles.tarvex.app; "
            "worker-src 'self'; "
            "img-src 'self' asset: asset://localhost https: data: blob:; "
            "media-src 'self' asset: asset://localhost data: blob:; "
            "style-src 'self' 'unsafe-inline'");
}

TEST(ApplicationConfig, IconsListPngFilesFirst) {
  // ElementsAre checks the order too, so an .ico or .icns entry ahead of a PNG file fails.
  EXPECT_THAT(config().bundle_icons,
              ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"));
  EXPECT_EQ(config().built_content_dir, std::filesystem::path("web"));
}

TEST(ApplicationConfig, UpdaterSettingsKeepPlaceholdersAndMatchTheSelfUpdateDefaults) {
  ASSERT_EQ(config().plugin_settings.size(), 1u);
  const nlohmann::json& updater = config().plugin_settings.at("updater");
  EXPECT_EQ(updater.size(), 3u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  // The double-brace placeholders must still stand in the text at this point; they are compared
  // literally.
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_EQ(endpoint, "https://tarvex.app/api/tx-updater/{{target}}/{{arch}}/{{current_version}}");
  // The JSON library reads a list of pairs with text keys as an object, so the expected value is
  // {"installMode": "passive"}.
  EXPECT_EQ(updater.at("windows"), nlohmann::json({{"installMode", "passive"}}));
  const std::string pubkey = updater.at("pubkey");
  // The key is checked by its length and by equality with the self-update copy, not against a
  // literal, so a new key of equal length passes as long as both places change together.
  EXPECT_EQ(pubkey.size(), 152u);

  // The self-update commands default to the same service, key and mode.
  const config::UpdaterSettings self_update;
  EXPECT_THAT(self_update.endpoints, ElementsAre(endpoint));
  EXPECT_EQ(self_update.pubkey, pubkey);
  EXPECT_EQ(self_update.install_mode, "passive");
  EXPECT_EQ(self_update.current_version, *config().version);
}

TEST(SemanticVersion, ParsesWholeVersionsOnly) {
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+build.5"),
            (SemanticVersion{1, 2, 3, "rc.1", "build.5"}));
  EXPECT_EQ(parse_semantic_version("0.0.0"), (SemanticVersion{0, 0, 0, "", ""}));
  // The bad texts cover missing and surplus parts, leading zeros in a number or in a numeric
  // pre-release part ("1.2.3-01"), empty identifiers, characters outside the allowed set,
  // surrounding text, and a major number of twenty digits that does not fit in 64 bits.
  for (const std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03",
                                     "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01", "v1.2.3",
                                     "1.2.3 ", "1.-2.3", "1.2.3-a_b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

TEST(IsAbsoluteUrl, NeedsSchemeAndAuthority) {
  EXPECT_TRUE(is_absolute_url("http://localhost:1420"));
  EXPECT_TRUE(is_absolute_url("https://tarvex.app/path?q#f"));
  for (const std::string_view bad : {"", "localhost:1420", "http://", "http:///x", "://host",
                                     "1http://host", "http://host name", "ht tp://host"}) {
    EXPECT_FALSE(is_absolute_url(bad)) << bad;
  }
}

TEST(BuildApplicationContext, JoinsConfigurationPermissionsIconAndAssets) {
  const ApplicationContext context = build_application_context(built_in_assets());
  EXPECT_EQ(context.config.identifier, config().identifier);
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 9, 60, "", ""}));
  EXPECT_EQ(context.default_window_icon.pixels.data(), built_in_window_icon().pixels.data());
  EXPECT_EQ(context.default_window_icon.width, 32u);
  ASSERT_NE(context.permissions, nullptr);
  EXPECT_FALSE(context.permissions->catalogs.empty());
  ASSERT_NE(context.assets, nullptr);
  // The handle points at the executable's data; nothing was copied.
  EXPECT_EQ(context.assets->list_assets().data(), built_in_assets().list_assets().data());
  const auto icon = context.assets->lookup_asset("/icon.png");
  ASSERT_TRUE(icon.has_value());
  // These are the eight bytes of the PNG signature, so the lookup returned the decoded file and
  // not its compressed stream.
  EXPECT_EQ(icon->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace tx::appcontext
