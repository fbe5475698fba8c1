/*
 * Builds the pop-up menu for a selection of local items and carries out the entry chosen.
 * handle_show_context_menu picks the selection from its arguments, checks it, has the shell show
 * the entries, and passes the chosen id with the same paths to invoke_context_menu_entry. That id
 * is the one link between building and running, so both sides use the constants below. Types and
 * programs are looked up through GIO again when an Open entry runs. Failures travel as Result
 * until the handler throws them as CommandError.
 */
#include "desktop/context_menu.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "desktop/shell_item_action.h"
#include "shell/shell.h"
#include "shell/shell_errors.h"

namespace tx::desktop {
namespace {

constexpr std::string_view kOpen = "open";
constexpr std::string_view kOpenWithPrefix = "open-with:";
constexpr std::string_view kOpenWithOther = "open-with-other";
constexpr std::string_view kCopy = "copy";
constexpr std::string_view kCut = "cut";

std::unexpected<Error> refuse_menu(std::string text) {
  return fail_text(ErrorKind::Invalid, std::move(text));
}

// The interface's form of a desktop failure: the message and the nearest
// code of the other system in parentheses.
std::string described(const GError* error) {
  // Stays for a null error, for another error domain and for codes not listed; a missing file
  // instead ends its text with (0x80070002).
  unsigned long code = 0x80004005;  // unspecified
  if (error != nullptr && error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND: code = 0x80070002; break;
      case G_IO_ERROR_PERMISSION_DENIED: code = 0x80070005; break;
      case G_IO_ERROR_EXISTS: code = 0x800700B7; break;
      default: break;
    }
  }
  const char* message = error != nullptr ? error->message : "Unspecified error";
  return fmt::format("{} (0x{:08X})", message, code);
}

// Takes ownership of the error, which is freed only after its message has been copied into the
// text. The form needs one {} for the description.
std::unexpected<Error> failed_call(std::string_view form, GError* error) {
  std::string text = fmt::format(fmt::runtime(form), described(error));
  g_clear_error(&error);
  return fail_text(ErrorKind::Io, std::move(text));
}

// The item's type as the desktop names it; the check that it exists.
Result<std::string> content_type_of(const std::string& path) {
  // GIO would resolve a relative path against the process's working directory, so such a path is
  // refused before it gets there.
  if (path.empty() || path.front() != '/') {
    return fail_text(ErrorKind::Invalid,
                     fmt::format("SHParseDisplayName failed for '{}': Not an absolute path "
                                 "(0x80004005)",
                                 path));
  }
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NONE, nullptr, &error);
  g_object_unref(file);
  if (info == nullptr) {
    std::string text = fmt::format("SHParseDisplayName failed for '{}': {}", path, described(error));
    g_clear_error(&error);
    return fail_text(ErrorKind::NotFound, std::move(text));
  }
  const char* type = g_file_info_get_content_type(info);
  std::string content_type = type != nullptr ? type : "application/octet-stream";
  g_object_unref(info);
  return content_type;
}

// The programs registered for the type, by id, in the desktop's order.
std::vector<std::pair<std::string, std::string>> applications_for(const std::string& type) {
  std::vector<std::pair<std::string, std::string>> found;
  GList* all = g_app_info_get_all_for_type(type.c_str());
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* app = G_APP_INFO(item->data);
    // The id is what the menu entry carries and find_application compares, so a program without
    // one could not be found again.
    if (!g_app_info_should_show(app) || g_app_info_get_id(app) == nullptr) continue;
    found.emplace_back(g_app_info_get_id(app), g_app_info_get_name(app));
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

GList* files_of(const std::vector<std::string>& paths) {
  GList* files = nullptr;
  // Prepending from the last path to the first gives the original order without walking the list
  // for each item.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it)
    files = g_list_prepend(files, g_file_new_for_path(it->c_str()));
  return files;
}

// Borrows app and leaves its reference with the caller. The paths go to GIO in one launch, and
// success means the launch worked, not that the program could read the files.
Result<void> launch(GAppInfo* app, const std::vector<std::string>& paths) {
  GList* files = files_of(paths);
  GError* error = nullptr;
  const bool launched = g_app_info_launch(app, files, nullptr, &error) != FALSE;
  g_list_free_full(files, g_object_unref);
  if (!launched) return failed_call("InvokeCommand failed: {}", error);
  return {};
}

// Each item goes to the default program of its own type, in a launch of its own. The first failure
// ends the loop, and items launched before it stay open.
Result<void> open_with_default_programs(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::string type = TX_TRY(content_type_of(path));
    GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
    if (app == nullptr) {
      return fail_text(ErrorKind::NotFound,
                       fmt::format("InvokeCommand failed: No application is registered as "
                                   "handling this file (0x80004005)"));
    }
    const Result<void> launched = launch(app, {path});
    // Released before TX_TRY, whose early return on failure would otherwise leak the reference.
    g_object_unref(app);
    TX_TRY(launched);
  }
  return {};
}

// The registered program of that id (the entry offered it a moment ago).
GAppInfo* find_application(std::string_view id) {
  GAppInfo* found = nullptr;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item != nullptr && found == nullptr; item = item->next) {
    const char* item_id = g_app_info_get_id(G_APP_INFO(item->data));
    // The extra reference keeps the match alive when the list and its own references are freed
    // below; the caller must release it. Holding a match also ends the loop.
    if (item_id != nullptr && id == item_id) found = G_APP_INFO(g_object_ref(item->data));
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

Result<void> open_with_program(std::string_view id, const std::vector<std::string>& paths) {
  GAppInfo* app = find_application(id);
  if (app == nullptr) {
    return fail_text(ErrorKind::NotFound,
                     "InvokeCommand failed: The application is no longer installed (0x80070002)");
  }
  const Result<void> launched = launch(app, paths);
  g_object_unref(app);
  return launched;
}

}  // namespace

// An empty paths list falls through to path, so paths = [] with path = /a selects /a. When both
// carry something, paths wins and path is ignored.
Result<std::vector<std::string>> context_menu_selection(
    const std::optional<std::string>& path, const std::optional<std::vector<std::string>>& paths) {
  if (paths && !paths->empty()) return *paths;
  if (path) return std::vector<std::string>{*path};
  return refuse_menu("No path was provided for the context menu");
}

Result<void> check_context_menu_selection(const std::vector<std::string>& paths) {
  if (paths.empty()) return refuse_menu("No path was provided for the context menu");
  if (paths.size() > 1) {
    // Comparing the first item with itself tests whether it has a parent folder at all, which
    // gives that case its own message before the others are compared with it.
    if (!paths_share_parent_folder(paths.front(), paths.front()))
      return refuse_menu("The selected path has no parent folder");
    for (const std::string& path : paths) {
      if (!paths_share_parent_folder(paths.front(), path))
        return refuse_menu("Explorer context menus require selected items from the same folder");
    }
  }
  for (const std::string& path : paths) TX_TRY(content_type_of(path));
  return {};
}

std::vector<shell::PopupMenuEntry> context_menu_entries(const std::vector<std::string>& paths) {
  std::vector<shell::PopupMenuEntry> entries{{std::string(kOpen), "Open"}};
  // Programs that take the first item's type, kept while every other
  // item's type is taken too.
  std::vector<std::pair<std::string, std::string>> common;
  bool first = true;
  for (const std::string& path : paths) {
    // An item whose type cannot be read counts as having no programs, which empties common and
    // leaves no entry for a particular program.
    const auto type = content_type_of(path);
    const auto programs = type ? applications_for(*type) : decltype(common){};
    if (first) {
      common = programs;
      first = false;
      continue;
    }
    // Matching is by id, since two programs may share a name. If the first item gives A, B, C and
    // the second B, C, D, then B and C stay, in the first item's order.
    std::erase_if(common, [&](const auto& program) {
      return std::none_of(programs.begin(), programs.end(),
                          [&](const auto& other) { return other.first == program.first; });
    });
  }
  for (const auto& [id, name] : common)
    entries.push_back({std::string(kOpenWithPrefix) + id, fmt::format("Open With {}", name)});
  // The desktop's chooser opens one file.
  if (paths.size() == 1 && is_regular_file(paths.front()))
    entries.push_back({std::string(kOpenWithOther), "Open With Other Application…"});
  entries.push_back({std::string(kCopy), "Copy"});
  entries.push_back({std::string(kCut), "Cut"});
  return entries;
}

// paths must not be empty, as the chooser branch takes its front; check_context_menu_selection
// sees to that. The two Open branches return their own finished texts, so only the shell's
// failures are wrapped at the end.
Result<void> invoke_context_menu_entry(shell::Shell& shell, std::string_view window,
                                       std::string_view entry_id,
                                       const std::vector<std::string>& paths) {
  if (entry_id == kOpen) return open_with_default_programs(paths);
  // The colon in the prefix keeps open-with-other out of this branch. From
  // open-with:viewer.desktop the first ten characters are cut and viewer.desktop is looked up.
  if (entry_id.starts_with(kOpenWithPrefix))
    return open_with_program(entry_id.substr(kOpenWithPrefix.size()), paths);
  Result<void> done;
  if (entry_id == kOpenWithOther) {
    done = shell.show_open_with_chooser(window, paths.front());
  } else if (entry_id == kCopy || entry_id == kCut) {
    done = shell.set_file_clipboard(
        window, paths, entry_id == kCut ? shell::ClipboardEffect::Move : shell::ClipboardEffect::Copy);
  }
  if (!done) {
    return fail_text(done.error().kind(),
                     fmt::format("InvokeCommand failed: {} (0x80004005)", done.error().text()));
  }
  return {};
}

void handle_show_context_menu(core::Call& call) {
  const auto path = call.optional_arg<std::string>("path");
  const auto paths = call.optional_arg<std::vector<std::string>>("paths");
  const auto x = call.arg<std::int32_t>("x");
  const auto y = call.arg<std::int32_t>("y");
  const auto selection = context_menu_selection(path, paths);
  if (!selection) throw CommandError(selection.error().text());
  const std::string window(call.window());
  shell::Shell& shell = call.app().shell();
  if (!shell.has_window(window)) throw CommandError(shell::window_not_found(window).text());
  if (Result<void> checked = check_context_menu_selection(*selection); !checked)
    throw CommandError(checked.error().text());
  // The Result says whether the menu could be shown, the optional inside it whether an entry was
  // picked. Closing the menu without a choice runs nothing and still replies null.
  const auto chosen = shell.show_popup_menu(window, x, y, context_menu_entries(*selection));
  if (!chosen) {
    throw CommandError(
        fmt::format("CreatePopupMenu failed: {} (0x80004005)", chosen.error().text()));
  }
  if (*chosen) {
    if (Result<void> done = invoke_context_menu_entry(shell, window, **chosen, *selection); !done)
      throw CommandError(done.error().text());
  }
  call.reply_null();
}

}  // namespace tx::desktop
