/*
 * Runs two commands as blocking jobs: each handler unpacks its arguments, awaits its job off the
 * coroutine, then replies with the result or throws CommandError with the error's text. Listing
 * shares involves a second job, because read_server_shares only waits while the SMB exchange runs
 * in one it starts through post_blocking. The sign-in refuses a wrong window or path before any
 * job starts.
 */
#include "remote/share_commands.h"

#include "remote/share_listing.h"
#include "remote/share_sign_in.h"
#include "remote/smb_browse.h"

namespace tx::remote {
namespace {

// Each exchange with the server may take a little longer than the command
// waits, so a slow answer still ends (and frees its thread) soon after.
constexpr int kServerExchangeLimitMs = static_cast<int>(kShareListingWait.count()) + 2'000;

}  // namespace

core::Task<void> handle_enumerate_server_shares(core::Call call) {
  std::string server = call.arg<std::string>("server");
  core::Runtime& runtime = call.app().runtime();
  // The lister captures nothing because its job can outlive this command after a timeout; only the
  // waiting job uses the runtime reference.
  auto read = [server = std::move(server), &runtime]() mutable {
    return read_server_shares(
        std::move(server), kShareListingWait,
        [&runtime](std::function<void()> job) { runtime.post_blocking(std::move(job)); },
        [](const std::string& url) { return list_smb_location(url, kServerExchangeLimitMs); });
  };
  const auto shares = co_await runtime.blocking(std::move(read));
  if (!shares) throw CommandError(shares.error().text());
  call.reply(*shares);
}

core::Task<void> handle_authenticate_network_share(core::Call call) {
  const std::string path = call.path_arg("path");
  if (call.window() != shell::kMainWindow) throw CommandError(std::string(kSignInMainWindowOnly));
  const std::optional<std::string> root = share_root_for_path(path);
  if (!root) throw CommandError(std::string(kInvalidUncPath));
  shell::Shell& shell = call.app().shell();
  auto connect = [&shell, window = std::string(call.window()), root = *root] {
    return connect_network_share(shell, window, root);
  };
  const auto connected = co_await call.app().runtime().blocking(std::move(connect));
  if (!connected) throw CommandError(connected.error().text());
  call.reply(*connected);
}

}  // namespace tx::remote
