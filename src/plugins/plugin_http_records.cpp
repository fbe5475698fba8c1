/*
 * Connects the JSON record descriptions to the plugin HTTP bridge: two readers turn a parsed value
 * into a request record, and two writers turn a response record into JSON text.
 */
#include "plugins/plugin_http_records.h"

namespace tx::plugins {

PluginHttpRequest read_plugin_http_request(const json::Value& value) {
  return json::from_value<PluginHttpRequest>(value);
}

PluginNetworkFetchRequest read_plugin_network_fetch_request(const json::Value& value) {
  return json::from_value<PluginNetworkFetchRequest>(value);
}

std::string serialize_plugin_http_response(const PluginHttpResponse& response) {
  return json::to_text(response);
}

std::string serialize_plugin_fetch_response(const PluginFetchResponse& response) {
  return json::to_text(response);
}

}  // namespace tx::plugins
