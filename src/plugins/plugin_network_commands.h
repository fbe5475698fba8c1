// The commands of the plugin catalog and of plugin network access. All but
// the transfer release run as tasks; the network and file work goes to the
// blocking pool. Catalog commands answer the main window only; the two
// plugin HTTP commands serve any caller the window permissions admit.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::plugins {

core::Task<void> handle_catalog_plugin_index(core::Call call);
core::Task<void> handle_catalog_plugin_release(core::Call call);
core::Task<void> handle_catalog_plugin_download(core::Call call);
void handle_catalog_plugin_cleanup(core::Call& call);
core::Task<void> handle_catalog_plugin_image(core::Call call);
core::Task<void> handle_plugin_local_http_request(core::Call call);
core::Task<void> handle_plugin_network_fetch(core::Call call);

}  // namespace tx::plugins
