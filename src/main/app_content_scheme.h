// The "tarvex" scheme: the application's own pages, decoded from the table
// built into the executable.
#pragma once

#include "appcontext/application_context.h"
#include "core/app.h"
#include "shell/shell_types.h"

namespace tx::host {

// Answers from the runtime's blocking pool, so decoding never holds up the
// window's event loop. Both references must outlive the shell's loop.
shell::SchemeHandler app_content_handler(core::App& app,
                                         const appcontext::ApplicationContext& context);

// The response for one request path (percent-encoded, with its leading "/").
// A page's policy admits `media_origin`, when given, as an image and media
// source right after "asset:".
shell::SchemeResponse serve_app_request(const appcontext::ApplicationContext& context,
                                        std::string_view path, std::string_view media_origin = {});

// The policy with `origin` after the source "asset:" of "img-src" and
// "media-src"; other directives, and these without "asset:", unchanged.
std::string admit_media_origin(std::string_view policy, std::string_view origin);

}  // namespace tx::host
