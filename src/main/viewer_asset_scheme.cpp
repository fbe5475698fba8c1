/*
 * Serves viewer files by two routes that share the application's viewer security state and the
 * interface origin: the shell's scheme, answered from a blocking pool, and a loopback HTTP server.
 * Scheme answers are converted to the shell's response form, and the server's port is published
 * only once the server has started.
 */
#include "main/viewer_asset_scheme.h"

#include <cstdio>

#include "viewers/media_origin_handler.h"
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
    // The comparison is case-sensitive, so a content type spelled otherwise would stay among the
    // ordinary headers.
    if (name == "Content-Type")
      out.content_type = std::move(value);
    else
      out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = std::move(response.body);
  if (response.file_body) {
    viewers::AssetFileBody& file = *response.file_body;
    // release() ends the handle's ownership, so the descriptor stays open when `response` goes
    // away.
    out.file_body = std::make_shared<shell::SchemeFileBody>(file.file.release(), file.offset, file.length);
  }
  return out;
}

shell::SchemeHandler viewer_asset_handler(core::App& app) {
  return [&app](shell::SchemeRequest request, std::function<void(shell::SchemeResponse)> respond) {
    // The request and the responder move into the job because it may run after this call has
    // returned.
    app.runtime().post_blocking([&app, request = std::move(request), respond = std::move(respond)] {
      viewers::AssetRequest asset{request.method, request.path, request.headers};
      respond(to_scheme_response(viewers::serve_viewer_asset(app.state<viewers::ViewerSecurity>(),
                                                             request.window, asset, kInterfaceOrigin)));
    });
  };
}

std::unique_ptr<http::Server> start_media_origin(core::App& app, viewers::ViewerMediaOrigin& media) {
  auto security = [&app]() -> viewers::ViewerSecurity& { return app.state<viewers::ViewerSecurity>(); };
  http::Handler handler =
      viewers::media_origin_handler(app.runtime(), std::move(security), media, std::string(kInterfaceOrigin));
  auto started = http::Server::start_loopback(app.runtime(), std::move(handler));
  if (!started) {
    std::fprintf(stderr, "[TX] %s\n", started.error().text().c_str());
    return nullptr;
  }
  media.set_port((*started)->port());
  return std::move(*started);
}

}  // namespace tx::host
