#include "remote/share_sign_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "remote/share_listing.h"

namespace tx::remote {
namespace {

constexpr std::string_view kServerOnlyShare = "IPC$";

bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

std::optional<std::string> share_root_for_path(std::string_view path) {
  std::string text(path);
  std::ranges::replace(text, '/', '\\');
  if (text.size() < 2 || !text.starts_with("\\\\")) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = std::string_view(text).substr(2);
  // Empty pieces are skipped, so doubled separators do not matter: //PC1//docs/a leaves
  // PC1\\docs\a here, gives PC1 and docs, and ends as \\PC1\docs. The last piece may have no
  // backslash after it; min then turns the failed find into its length.
  while (!rest.empty() && pieces.size() < 2) {
    const std::size_t end = std::min(rest.find('\\'), rest.size());
    if (end > 0) pieces.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (pieces.empty()) return std::nullopt;
  const std::string_view server = pieces[0];
  if (server == "." || server == "?" || server.contains(':')) return std::nullopt;
  const std::string_view share = pieces.size() > 1 ? pieces[1] : kServerOnlyShare;
  if (share == "." || share == ".." || share.contains(':')) return std::nullopt;
  return fmt::format("\\\\{}\\{}", server, share);
}

std::string share_mount_uri(std::string_view share_root) {
  // Clamped so that a text shorter than two characters gives empty names instead of making substr
  // throw.
  std::string_view rest = share_root.substr(std::min<std::size_t>(2, share_root.size()));
  const std::size_t split = std::min(rest.find('\\'), rest.size());
  const std::string_view server = rest.substr(0, split);
  const std::string_view share = rest.substr(std::min(split + 1, rest.size()));
  // The server's own pseudo-share has no folder to mount: signing in to the
  // server is mounting its browse location.
  if (ascii_iequal(share, kServerOnlyShare)) return "smb://" + smb_url_component(server) + "/";
  return "smb://" + smb_url_component(server) + "/" + smb_url_component(share);
}

Result<bool> connect_network_share(shell::Shell& shell, std::string_view window,
                                   std::string_view share_root) {
  const shell::ShareMountOutcome outcome =
      TX_TRY(shell.mount_network_share(window, share_mount_uri(share_root)));
  switch (outcome.kind) {
    case shell::ShareMountOutcome::Kind::Mounted: return true;
    // Cancelling is an answer and not an error, so callers must look at the value as well as at
    // the Result.
    case shell::ShareMountOutcome::Kind::Cancelled: return false;
    case shell::ShareMountOutcome::Kind::Failed: break;
  }
  return fail_text(ErrorKind::Denied,
                   fmt::format("Windows network connection failed (code {})", outcome.code));
}

}  // namespace tx::remote
