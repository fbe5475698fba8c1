// How permission identifiers and grant keys are spelled. Every catalog and
// every grant derives its names through these, so the spelling lives in one
// place.
#pragma once

#include <string>
#include <string_view>

namespace tx::appcontext {

// "allow-" + the command with each '_' written '-': copy_items_v2 gives
// "allow-copy-items-v2".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The component a catalog describes: its key without the "core:" prefix.
std::string_view component_name(std::string_view catalog_key);

// The key an invocation is checked under: the bare name for the program's own
// commands, "plugin:{component}|{command}" for a shell component's, where the
// component is the catalog key without its "core:" prefix.
std::string grant_key(std::string_view catalog_key, std::string_view command);

}  // namespace tx::appcontext
