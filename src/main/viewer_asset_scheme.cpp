#include "main/viewer_asset_scheme.h"

#include "viewers/viewer_security.h"

namespace tx::host {
namespace {

// The origin of the interface's own pages, given to requests without a usable Origin.
constexpr std::string_view kInterfaceOrigin = "tarvex://localhost";

}  // namespace

shell::SchemeResponse to_scheme_response(viewers::AssetResponse response) {
  shell::SchemeResponse out;
  out.status = response.status;
  for (auto& [name, value] : response.headers) {
    if (name == "Content-Type")
      out.content_type = std::move(value);
    else
      out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = std::move(response.body);
  if (response.file_body) {
    viewers::AssetFileBody& file = *response.file_body;
    out.file_body = std::make_shared<shell::SchemeFileBody>(file.file.release(), file.offset, file.length);
  }
  return out;
}

shell::SchemeHandler viewer_asset_handler(core::App& app) {
  return [&app](shell::SchemeRequest request, std::function<void(shell::SchemeResponse)> respond) {
    app.runtime().post_blocking([&app, request = std::move(request), respond = std::move(respond)] {
      viewers::AssetRequest asset{request.method, request.path, request.headers};
      respond(to_scheme_response(viewers::serve_viewer_asset(app.state<viewers::ViewerSecurity>(),
                                                             request.window, asset, kInterfaceOrigin)));
    });
  };
}

}  // namespace tx::host
