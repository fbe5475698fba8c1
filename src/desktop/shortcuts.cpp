#include "desktop/shortcuts.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "platform/os_error.h"

namespace tx::desktop {
namespace {

constexpr std::string_view kLoadFailed = "Failed to load shortcut";
constexpr std::string_view kPathFailed = "Failed to get shortcut path";
// A link entry is a few lines; anything larger is not one.
constexpr off_t kMaxLinkEntryBytes = 64 * 1024;

std::unexpected<Error> save_failed(int code) {
  return fail_text(error_kind_of_errno(code),
                   fmt::format("Failed to save shortcut: {}", platform::os_error_text(code)));
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A short name beside the shortcut for the new link before it moves into
// place; it never grows with the shortcut's own name.
std::string staging_name(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Unique within this process is enough: the link is made exclusively.
    const unsigned long long seed = (static_cast<unsigned long long>(::getpid()) << 20) ^ ++counter;
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  std::string name = folder == "/" ? "/.tx-link-" : folder + "/.tx-link-";
  for (const unsigned char byte : bytes) name += fmt::format("{:02x}", byte);
  return name;
}

// Replaces the link at `shortcut_path` with a new one, never anything else:
// the two are exchanged, and should what went out not be a link (a file
// that appeared meanwhile) they are exchanged back.
Result<void> replace_link(const std::string& target, const std::string& shortcut_path) {
  const std::string folder = folder_of(shortcut_path);
  std::string staged;
  for (int attempt = 0;; ++attempt) {
    staged = staging_name(folder);
    if (::symlink(target.c_str(), staged.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 8) return save_failed(errno);
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, shortcut_path.c_str(), RENAME_EXCHANGE) != 0) {
    const int code = errno;
    // A file system without exchange: the link was there a moment ago.
    if (code == EINVAL || code == ENOSYS) {
      if (::rename(staged.c_str(), shortcut_path.c_str()) == 0) return {};
    }
    const int failure = errno;
    ::unlink(staged.c_str());
    return save_failed(code == EINVAL || code == ENOSYS ? failure : code);
  }
  struct stat old {};
  if (::lstat(staged.c_str(), &old) == 0 && !S_ISLNK(old.st_mode)) {
    ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, shortcut_path.c_str(), RENAME_EXCHANGE);
    ::unlink(staged.c_str());
    return save_failed(EEXIST);
  }
  ::unlink(staged.c_str());
  return {};
}

bool names_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::string> read_link_text(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length < 0) return fail_text(ErrorKind::NotFound, std::string(kLoadFailed));
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The file:// target of a desktop link entry.
Result<std::string> read_link_entry(const std::string& path, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxLinkEntryBytes)
    return fail_text(ErrorKind::Invalid, std::string(kLoadFailed));
  GKeyFile* entry = g_key_file_new();
  const bool loaded =
      g_key_file_load_from_file(entry, path.c_str(), G_KEY_FILE_NONE, nullptr) != FALSE;
  gchar* type = loaded ? g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP,
                                               G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr)
                       : nullptr;
  const bool is_link = type != nullptr && std::string_view(type) == G_KEY_FILE_DESKTOP_TYPE_LINK;
  g_free(type);
  if (!is_link) {
    g_key_file_free(entry);
    return fail_text(ErrorKind::Invalid, std::string(kLoadFailed));
  }
  gchar* url =
      g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_URL, nullptr);
  g_key_file_free(entry);
  gchar* file = url != nullptr ? g_filename_from_uri(url, nullptr, nullptr) : nullptr;
  g_free(url);
  if (file == nullptr) return fail_text(ErrorKind::Invalid, std::string(kPathFailed));
  std::string target(file);
  g_free(file);
  return target;
}

}  // namespace

Result<void> create_shortcut(const std::string& target, const std::string& shortcut_path) {
  // An empty target is the only one a link cannot hold.
  if (target.empty()) {
    return fail_text(ErrorKind::Invalid, fmt::format("Failed to set shortcut target: {}",
                                                     platform::os_error_text(ENOENT)));
  }
  if (::symlink(target.c_str(), shortcut_path.c_str()) == 0) return {};
  if (errno != EEXIST) return save_failed(errno);
  struct stat existing {};
  if (::lstat(shortcut_path.c_str(), &existing) != 0) return save_failed(errno);
  if (!S_ISLNK(existing.st_mode)) return save_failed(EEXIST);
  return replace_link(target, shortcut_path);
}

Result<records::ShortcutTarget> resolve_shortcut(const std::string& shortcut_path) {
  struct stat info {};
  if (::lstat(shortcut_path.c_str(), &info) != 0)
    return fail_text(ErrorKind::NotFound, std::string(kLoadFailed));
  if (S_ISLNK(info.st_mode)) {
    std::string target = TX_TRY(read_link_text(shortcut_path));
    // Followed from the link itself, so a relative target is taken from the
    // link's folder, not from the working directory.
    return records::ShortcutTarget{std::move(target), names_folder(shortcut_path)};
  }
  std::string target = TX_TRY(read_link_entry(shortcut_path, info));
  const bool is_dir = names_folder(target);
  return records::ShortcutTarget{std::move(target), is_dir};
}

}  // namespace tx::desktop
