#include "plugins/plugin_network_commands.h"

#include "json/json.h"
#include "platform/config_dir.h"
#include "fileops/item_tree_removal.h"
#include "plugins/catalog_client.h"
#include "plugins/catalog_download.h"
#include "plugins/catalog_image.h"
#include "plugins/installed_plugins.h"
#include "plugins/plugin_requests.h"

namespace tx::plugins {
namespace {

void require_catalog_window(const core::Call& call) {
  if (call.window() != "main") throw CommandError(std::string(kCatalogMainWindowOnly));
}

}  // namespace

// Reads the index; answers the accepted releases beside the host version.
core::Task<void> handle_catalog_plugin_index(core::Call call) {
  require_catalog_window(call);
  const auto& network = call.state<PluginNetwork>();
  const auto reply = co_await call.app().runtime().blocking([&] { return fetch_catalog_index(network); });
  if (!reply) throw CommandError(reply.error().text());
  // Release objects of the index are written with their keys in byte order.
  call.reply_json(json::to_canonical_text(*reply));
}

// Reads one pinned release document and answers the release.
core::Task<void> handle_catalog_plugin_release(core::Call call) {
  const auto pin = call.arg<ReleasePin>("pin");
  require_catalog_window(call);
  const auto& network = call.state<PluginNetwork>();
  const auto release =
      co_await call.app().runtime().blocking([&] { return fetch_catalog_release(network, pin); });
  if (!release) throw CommandError(release.error().text());
  call.reply_json(serialize_catalog_release(*release));
}

// Downloads, proves and inspects a pinned release into its transfer folder.
core::Task<void> handle_catalog_plugin_download(core::Call call) {
  const auto pin = call.arg<ReleasePin>("pin");
  const auto ticket = call.arg<std::string>("ticket");
  require_catalog_window(call);
  succeeded_or_fail(validate_catalog_release_identity(pin.id, pin.version, pin.sha256));
  const auto& network = call.state<PluginNetwork>();
  CatalogTransfers& transfers = network.transfers();
  if (!transfers.try_take_download_slot()) throw CommandError(std::string(kCatalogDownloadActive));
  // Given back before the reply, so a call that follows the reply finds it free.
  std::optional<DownloadSlot> slot(std::in_place, transfers);
  if (!is_transfer_ticket(ticket)) throw CommandError(std::string(kInvalidTransferTicket));
  const auto data_dir = platform::default_user_data_dir();
  if (!data_dir) throw CommandError(std::string(kCatalogCacheUnavailable));
  const auto transfers_folder = *data_dir / "catalog-transfers";
  const auto folder = transfers_folder / ticket;
  const auto admitted = transfers.admit(ticket, transfers_folder);
  if (!admitted) throw CommandError(admitted.error().text());

  const auto deadline = std::chrono::steady_clock::now() + network.timings().catalog_download;
  auto download = [&](std::stop_token stop) -> Result<PluginDownloadResult> {
    const auto plugins = TX_TRY(plugins_folder());
    return download_catalog_package(network, pin, folder, plugins, deadline, stop);
  };
  auto result = co_await call.app().runtime().blocking(*admitted, std::move(download));
  if (result) {
    transfers.expire_after(ticket, network.timings().transfer_expiry);
    slot.reset();
    call.reply_json(serialize_plugin_download_result(*result));
    co_return;
  }
  std::string text = result.error().text();
  if (admitted->stop_requested()) text = std::string(kCatalogInstallCancelled);
  transfers.cancel(ticket);
  auto remove_folder = [folder_text = folder.string()] { (void)fileops::remove_item_tree(folder_text); };
  co_await call.app().runtime().blocking(std::move(remove_folder));
  slot.reset();
  throw CommandError(text);
}

// Releases a transfer ticket; a ticket without a transfer is remembered.
void handle_catalog_plugin_cleanup(core::Call& call) {
  const auto ticket = call.arg<std::string>("ticket");
  require_catalog_window(call);
  if (!is_transfer_ticket(ticket)) throw CommandError(std::string(kInvalidTransferTicket));
  call.state<PluginNetwork>().transfers().cancel(ticket);
  call.reply_null();
}

// Downloads one catalog image and answers it as a fresh PNG data URL.
core::Task<void> handle_catalog_plugin_image(core::Call call) {
  const auto address = call.arg<std::string>("url");
  require_catalog_window(call);
  const auto& network = call.state<PluginNetwork>();
  if (!network.try_take_image_slot()) throw CommandError(std::string(kCatalogImageLimit));
  std::optional<ImageSlot> slot(std::in_place, network);
  const auto image = co_await call.app().runtime().blocking([&] { return fetch_catalog_image(network, address); });
  slot.reset();  // before the reply, so a call that follows it is admitted
  if (!image) throw CommandError(image.error().text());
  call.reply(*image);
}

// One exchange with a service on this machine.
core::Task<void> handle_plugin_local_http_request(core::Call call) {
  const auto request = call.arg<PluginHttpRequest>("request");
  const auto response =
      co_await call.app().runtime().blocking([&] { return plugin_local_http_request(request); });
  if (!response) throw CommandError(response.error().text());
  call.reply_json(serialize_plugin_http_response(*response));
}

// A GET of a public web document.
core::Task<void> handle_plugin_network_fetch(core::Call call) {
  const auto request = call.arg<PluginNetworkFetchRequest>("request");
  const auto& network = call.state<PluginNetwork>();
  const auto response =
      co_await call.app().runtime().blocking([&] { return plugin_network_fetch(network, request); });
  if (!response) throw CommandError(response.error().text());
  call.reply_json(serialize_plugin_fetch_response(*response));
}

}  // namespace tx::plugins
