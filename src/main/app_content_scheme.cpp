#include "main/app_content_scheme.h"


#include "appcontext/app_content.h"
#include "core/runtime.h"

namespace tx::host {

shell::SchemeResponse serve_app_request(const appcontext::ApplicationContext& context,
                                        std::string_view path) {
  shell::SchemeResponse response;
  auto served = appcontext::serve_app_content(*context.assets, context.config, path);
  if (!served) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "asset not found: " + std::string(path);
    return response;
  }
  response.content_type = std::move(served->content_type);
  response.body = std::move(served->bytes);
  if (served->content_security_policy)
    response.headers.emplace_back("Content-Security-Policy",
                                  std::move(*served->content_security_policy));
  return response;
}

shell::SchemeHandler app_content_handler(core::App& app,
                                         const appcontext::ApplicationContext& context) {
  return [&app, &context](shell::SchemeRequest request,
                          std::function<void(shell::SchemeResponse)> respond) {
    app.runtime().post_blocking(
        [&context, path = std::move(request.path), respond = std::move(respond)] {
          respond(serve_app_request(context, path));
        });
  };
}

}  // namespace tx::host
