// The permission check's matching rules and the texts a refused or unhandled
// invocation is answered with.
#pragma once

#include <string>
#include <string_view>

namespace tx::appcontext {

// Whole-text glob match: '*' matches any run of characters, none included;
// every other character matches only itself, case-sensitively.
bool glob_matches(std::string_view pattern, std::string_view text);

// "Command {} not allowed by ACL", with the command key as the caller sent it.
std::string command_not_allowed_text(std::string_view command);
// "Command {} not found": admitted, but nothing handles the command.
std::string command_not_found_text(std::string_view command);

}  // namespace tx::appcontext
