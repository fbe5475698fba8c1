/*
 * Turns the three install replies into compact JSON text; which keys appear, and under which
 * names, comes from the RecordTraits specialisations in the header.
 */
#include "plugins/plugin_install_records.h"

namespace tx::plugins {

std::string serialize_plugin_install_inspection(const PluginInstallInspection& inspection) {
  return json::to_text(inspection);
}

std::string serialize_plugin_install_transaction(const PluginInstallTransaction& transaction) {
  return json::to_text(transaction);
}

std::string serialize_plugin_download_result(const PluginDownloadResult& result) {
  return json::to_text(result);
}

}  // namespace tx::plugins
