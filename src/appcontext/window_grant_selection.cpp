/*
 * Holds the permissions each window pattern receives as constant tables and hands them out as a
 * span. A pick joins a catalog key to an array of identifiers, and the selection table joins a
 * window pattern to its picks. The spans and views point into arrays of static storage, so what
 * window_grant_selections() returns stays valid for the whole run. The launch entries are not in
 * the tables: a pick asks for them by its flag, and launch_scope_entries() builds them anew on
 * each call.
 */
#include "appcontext/window_grant_selection.h"

namespace tx::appcontext {
namespace {

// clang-format off
constexpr std::string_view kDefaultSet[] = {"default"};

constexpr std::string_view kMainOwnCommands[] = {
    "main-commands",
    // Not a member of "main-commands", but the main window drives the
    // system media controls while the player plays.
    "allow-update-player-windows-media-controls",
};
constexpr std::string_view kMainWindowControls[] = {
    "default", "allow-available-monitors", "allow-is-maximized", "allow-center", "allow-close",
    "allow-destroy", "allow-hide", "allow-maximize", "allow-minimize", "allow-set-always-on-top",
    "allow-set-focus", "allow-set-fullscreen", "allow-set-min-size", "allow-set-position",
    "allow-set-resizable", "allow-set-shadow", "allow-set-size", "allow-set-title", "allow-show",
    "allow-start-dragging", "allow-start-resize-dragging", "allow-unmaximize", "allow-unminimize",
};
constexpr std::string_view kMainWebviewControls[] = {"allow-create-webview-window"};
constexpr std::string_view kMainFileSystem[] = {
    "default", "allow-copy-file", "allow-exists", "allow-mkdir", "allow-read", "allow-remove",
    "allow-rename", "allow-write",
};
// Kept apart from the shell's default set so that the launch entries go with these two alone.
constexpr std::string_view kMainLaunches[] = {"allow-execute", "allow-spawn"};
constexpr std::string_view kMainUpdater[] = {"allow-check"};

// "shell" stands here twice because the launch flag holds for a whole pick: the default set goes
// without the entries, execute and spawn with them.
constexpr CatalogPick kMainPicks[] = {
    {kAppCatalogKey, kMainOwnCommands},
    {"core", kDefaultSet},
    {"core:window", kMainWindowControls},
    {"core:webview", kMainWebviewControls},
    {"dialog", kDefaultSet},
    {"process", kDefaultSet},
    {"fs", kMainFileSystem},
    {"shell", kDefaultSet},
    {"shell", kMainLaunches, /*with_launch_scope=*/true},
    {"updater", kMainUpdater},
};

constexpr std::string_view kPlayerOwnCommands[] = {"allow-player-send-window-intent"};
// Shared by the player and the viewers; a change here reaches both.
constexpr std::string_view kEventSubscription[] = {"allow-listen", "allow-unlisten"};
// Without "default", so this pick names every window call the player gets.
constexpr std::string_view kPlayerWindowControls[] = {
    "allow-close", "allow-current-monitor", "allow-minimize", "allow-outer-position",
    "allow-outer-size", "allow-scale-factor", "allow-set-position", "allow-set-size",
    "allow-start-dragging",
};

constexpr CatalogPick kPlayerPicks[] = {
    {kAppCatalogKey, kPlayerOwnCommands},
    {"core:event", kEventSubscription},
    {"core:window", kPlayerWindowControls},
};

constexpr std::string_view kViewerOwnCommands[] = {"viewer-commands"};
constexpr std::string_view kViewerAppInfo[] = {"allow-version"};
// Read-only: a viewer changes its window through viewer_window_action.
constexpr std::string_view kViewerWindowQueries[] = {
    "allow-current-monitor", "allow-inner-size", "allow-is-focused", "allow-is-fullscreen",
    "allow-is-maximized", "allow-outer-position", "allow-outer-size", "allow-scale-factor",
};
// clang-format on

constexpr CatalogPick kViewerPicks[] = {
    {kAppCatalogKey, kViewerOwnCommands},
    {"core:app", kViewerAppInfo},
    {"core:event", kEventSubscription},
    {"core:window", kViewerWindowQueries},
};

constexpr WindowGrantSelection kWindowGrantSelections[] = {
    {"main", kMainPicks},
    {"player", kPlayerPicks},
    {"viewer-*", kViewerPicks},
};

// The program serves as both command and name, and "args" set to true leaves its arguments open:
// "git" gives args true, cmd "git", name "git".
ScopeEntry launch_entry(std::string_view program) {
  return ScopeEntry::object({{"args", true}, {"cmd", program}, {"name", program}});
}

}  // namespace

std::span<const WindowGrantSelection> window_grant_selections() { return kWindowGrantSelections; }

ScopeEntries launch_scope_entries() { return {launch_entry("powershell"), launch_entry("git")}; }

}  // namespace tx::appcontext
