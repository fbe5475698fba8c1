// Request heads the server refuses before any handler sees them: framing
// that two parties could read differently (a proxy in front and this server)
// is answered here rather than guessed at.
#pragma once

#include <optional>

#include "http/http_server.h"

namespace tx::http {

// The status that refuses the head (400 for more than one Host, 501 for a
// transfer coding other than a lone "chunked"), or null when it is sound.
std::optional<int> framing_refusal(const HeaderList& headers);

}  // namespace tx::http
