// The viewer request broker: a viewer window asks the main window for what
// the asset scheme does not hand it (a listing, a chunk, a thumbnail, a git or
// SQLite page, an external link). The request is checked against the window's
// registration, parked under a random id, announced to "main" by the id
// alone, fetched once by "main" and answered once; an answer that names a
// local file the viewer loads next grants that file to the window.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/runtime.h"
#include "json/json.h"
#include "shell/shell.h"
#include "viewers/viewer_security.h"

namespace tx::viewers {

inline constexpr std::size_t kMaxPendingPerWindow = 64;
inline constexpr std::chrono::seconds kViewerAnswerLimit{60};

// The checks of one request against the asking window's registration.
Result<void> validate_viewer_request(const ViewerResource& resource, const ViewerRequest& request);

// `viewer_read_request`: parks the request, tells "main" and waits (holding
// no thread) for its answer or the limit; the answer's JSON text on success.
core::Task<Result<std::string>> ask_main_window(ViewerSecurity& security, shell::Shell& shell,
                                                boost::asio::any_io_executor executor,
                                                std::string label, ViewerRequest request,
                                                std::chrono::steady_clock::duration limit);

// `viewer_get_request`: hands a parked request to "main", once.
Result<ViewerRequest> claim_viewer_request(ViewerSecurity& security, std::string_view caller,
                                           std::string_view id);

// `viewer_read_reply`: "main" answers a parked request with a value, an
// error text, both (the error wins) or neither (null).
Result<void> answer_viewer_request(ViewerSecurity& security, std::string_view caller,
                                   std::string_view id, std::optional<json::Value> value,
                                   std::optional<std::string> error);

}  // namespace tx::viewers
