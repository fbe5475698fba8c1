// The loopback media origin alone, for timing against another HTTP server:
// the host's handler, serving as the window "main" would be served; prints
// "{port} {secret}" and runs until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/runtime.h"
#include "http/http_server.h"
#include "viewers/media_origin_handler.h"
#include "viewers/viewer_media_origin.h"
#include "viewers/viewer_security.h"

int main() {
  using namespace tx;
  core::Runtime runtime;
  viewers::ViewerSecurity security;
  viewers::ViewerMediaOrigin media;
  http::Handler handler = viewers::media_origin_handler(
      runtime, [&security]() -> viewers::ViewerSecurity& { return security; }, media, "tarvex://localhost");
  auto server = http::Server::start_loopback(runtime, std::move(handler));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  media.set_port((*server)->port());
  auto minted = media.mint();
  media.keep("main", minted->secret);
  std::printf("%u %s\n", static_cast<unsigned>((*server)->port()), minted->secret.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  runtime.shutdown();
  return 0;
}
