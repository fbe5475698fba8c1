// Calls to the headless host as request lines, and its replies by call id.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tx::test {

// One request line, line feed included.
std::string call_line(int id, std::string_view command, const json::Value& args,
                      std::string_view window = "main");

// Runs the host on the lines with a fresh configuration folder; the replies
// that carry an id, by id. The host must end cleanly.
std::map<int, json::Value> run_host_calls(const std::string& input);

}  // namespace tx::test
