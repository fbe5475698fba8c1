/*
 * Answers requests for the application's own content and adjusts the Content-Security-Policy sent
 * with it. The handler posts each request to the runtime, where serve_app_request looks up the
 * asset and turns a miss into a 404 text response. If the content carries a policy and a media
 * origin is known, admit_media_origin adds that origin to the policy's image and media sources.
 */
#include "main/app_content_scheme.h"


#include "appcontext/app_content.h"
#include "core/runtime.h"
#include "viewers/viewer_media_origin.h"

namespace tx::host {

std::string admit_media_origin(std::string_view policy, std::string_view origin) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that a policy ending in ';' yields one last empty directive and then
  // stops. Semicolons are copied exactly as they stood.
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string directive(policy.substr(start, end - start));
    // Leading spaces are skipped only to recognise the name; the directive keeps them in the
    // output.
    const std::size_t first = directive.find_first_not_of(' ');
    const std::string_view name =
        first == std::string::npos ? std::string_view() : std::string_view(directive).substr(first);
    if (name.starts_with("img-src ") || name.starts_with("media-src ")) {
      // Sources are separated by single spaces in our own policy.
      const std::size_t at = (directive + " ").find(" asset: ");
      // The offset 7 covers the space and "asset:", so "img-src asset: data:" becomes "img-src
      // asset: ORIGIN data:". The space appended for the search lets a final "asset:" match too,
      // with the insertion then at the very end. Directives without that source stay unchanged.
      if (at != std::string::npos) directive.insert(at + 7, " " + std::string(origin));
    }
    out += directive;
    if (end < policy.size()) out += ';';
    start = end + 1;
  }
  return out;
}

shell::SchemeResponse serve_app_request(const appcontext::ApplicationContext& context,
                                        std::string_view path, std::string_view media_origin) {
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
  if (served->content_security_policy) {
    if (!media_origin.empty())
      served->content_security_policy = admit_media_origin(*served->content_security_policy, media_origin);
    response.headers.emplace_back("Content-Security-Policy",
                                  std::move(*served->content_security_policy));
  }
  return response;
}

shell::SchemeHandler app_content_handler(core::App& app,
                                         const appcontext::ApplicationContext& context) {
  // App and context are captured by reference and must outlive both the handler and the tasks it
  // has posted.
  return [&app, &context](shell::SchemeRequest request,
                          std::function<void(shell::SchemeResponse)> respond) {
    app.runtime().post_blocking(
        [&app, &context, path = std::move(request.path), respond = std::move(respond)] {
          // Looked up for each request, so an origin registered later is picked up. Without one
          // the empty string leaves the policy as it is.
          const auto* media = app.states().find<viewers::ViewerMediaOrigin>();
          respond(serve_app_request(context, path, media ? media->origin() : std::string()));
        });
  };
}

}  // namespace tx::host
