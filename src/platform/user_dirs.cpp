/*
 * Finds the user-dirs file under the configuration folder, reads it whole and parses it line by
 * line into a map. The parser touches neither files nor the environment: the reader hands it the
 * text and the home folder, looked up anew on each call.
 */
#include "platform/user_dirs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tx::platform {
namespace {

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string config_home() {
  std::string dir = environment("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the base directory rules ask, and the default under
  // HOME is used.
  if (!dir.empty() && dir.front() == '/') return dir;
  return environment("HOME") + "/.config";
}

}  // namespace

std::map<std::string, std::string> parse_user_dirs(std::string_view text,
                                                   const std::string& home) {
  std::map<std::string, std::string> dirs;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = skip_blanks(text.substr(0, end));
    // The line is taken off before any check, so every "continue" below moves on to the next one
    // and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (!line.starts_with("XDG_")) continue;
    line.remove_prefix(4);
    const std::size_t key_end = line.find("_DIR");
    if (key_end == std::string_view::npos || key_end == 0) continue;
    const std::string key(line.substr(0, key_end));
    line = skip_blanks(line.substr(key_end + 4));
    if (!line.starts_with('=')) continue;
    line = skip_blanks(line.substr(1));
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    // The last quote closes the value, so what follows it is ignored and an inner quote stays part
    // of the path.
    const std::size_t closing = line.rfind('"');
    if (closing == std::string_view::npos) continue;
    std::string_view value = line.substr(0, closing);

    std::string path;
    if (value.starts_with("$HOME")) {
      value.remove_prefix(5);
      // "$HOME" must be a whole component: "$HOME/x" passes, "$HOMEx" is skipped.
      if (!value.empty() && value.front() != '/') continue;
      path = home + std::string(value);
    } else if (value.starts_with('/')) {
      path = std::string(value);
    } else {
      continue;
    }
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    dirs[key] = std::move(path);
  }
  return dirs;
}

std::map<std::string, std::string> read_user_dirs() {
  std::ifstream file(config_home() + "/user-dirs.dirs", std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return parse_user_dirs(text.str(), environment("HOME"));
}

}  // namespace tx::platform
