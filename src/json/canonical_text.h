// JSON text with every object's keys put in ascending byte order, without
// building a value tree: what writing the text's parsed Value gives, for
// text this codec's Writer made (its strings, numbers and escapes are already
// in the forms the Writer would give them again).
#pragma once

#include <string>
#include <string_view>

namespace tx::json {

// Of repeated keys in one object the last is kept, as a parsed Value keeps it.
// Throws json::Error on text that is not one JSON value.
std::string canonical_text(std::string_view text);

}  // namespace tx::json
