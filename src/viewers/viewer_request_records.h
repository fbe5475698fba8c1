// The request a viewer window forwards to the main window.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace tx::viewers {

// The argument `request` of `viewer_read_request` and the reply of
// `viewer_get_request`.
struct ViewerRequest {
  std::string command;
  // Any JSON value, null included; written back with object keys in byte order.
  json::Value args;
  friend bool operator==(const ViewerRequest&, const ViewerRequest&) = default;
};

}  // namespace tx::viewers

template <>
struct tx::json::RecordTraits<tx::viewers::ViewerRequest> {
  using R = tx::viewers::ViewerRequest;
  static constexpr std::string_view name = "ViewerRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("command", &R::command),
      required("args", &R::args),
  };
};
