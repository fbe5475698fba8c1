// Completing a page's content-security policy with the hashes of the
// scripts and styles it may run.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "appcontext/embedded_assets.h"

namespace tx::appcontext {

// Script hashes go to "script-src", style hashes to "style-src"; every other
// directive is kept as it is.
//  - A directive that allows 'unsafe-inline' is left alone: a hash in it
//    would make the browser ignore 'unsafe-inline' and block the page's
//    other inline code, while allowing nothing that was not allowed.
//  - A missing directive is created from the sources of "default-src" (its
//    fallback) before the hashes go in, so the page keeps loading its own
//    files; with no "default-src" nothing restricts them and nothing is
//    added.
std::string complete_content_policy(std::string_view policy, std::span<const CspHashEntry> hashes);

}  // namespace tx::appcontext
