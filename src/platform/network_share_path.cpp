#include "platform/network_share_path.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace tx::platform {
namespace {

std::vector<std::string> unc_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : path.substr(2)) {
    if (c == '\\' || c == '/') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// Only backslashes: "//host/x" is a local path here.
bool starts_as_unc(std::string_view path) { return path.starts_with("\\\\"); }

std::string uri_piece(const std::string& piece) {
  // Every byte outside the unreserved set is escaped: a piece never adds a
  // user, a port, a query or another path level to the address.
  std::unique_ptr<char, decltype(&g_free)> escaped(g_uri_escape_string(piece.c_str(), nullptr, FALSE),
                                                   &g_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

std::optional<std::string> unc_share_uri(std::string_view path) {
  if (!starts_as_unc(path) || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::vector<std::string> pieces = unc_pieces(path);
  if (pieces.size() < 2) return std::nullopt;
  const std::string& server = pieces[0];
  const std::string& share = pieces[1];
  if (server == "." || server == "?" || server.find(':') != std::string::npos) return std::nullopt;
  if (share == "." || share == ".." || share.find(':') != std::string::npos) return std::nullopt;
  std::string uri = "smb://" + uri_piece(server);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // A step up would leave the share the path names.
    if (i > 1 && (pieces[i] == "." || pieces[i] == "..")) return std::nullopt;
    uri += "/" + uri_piece(pieces[i]);
  }
  return uri;
}

std::optional<std::string> mounted_network_share_path(std::string_view path) {
  const auto uri = unc_share_uri(path);
  if (!uri) return std::nullopt;
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_uri(uri->c_str()), &g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> local(g_file_get_path(file.get()), &g_free);
  if (!local) return std::nullopt;
  // The desktop's folder of mounts shows only what is mounted.
  struct stat info {};
  if (::stat(local.get(), &info) != 0) return std::nullopt;
  return std::string(local.get());
}

}  // namespace tx::platform
