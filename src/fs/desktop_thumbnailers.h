// The desktop's thumbnailers ("*.thumbnailer" files in the data folders) for
// files that are no picture: run without a shell, inside bubblewrap with
// only the system folders, their input and their output folder to see (see
// thumbnailer_sandbox.h), no network, stopped after 10 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/image_reader.h"

namespace tx::fs {

struct DesktopThumbnailer {
  std::string file;                 // the .thumbnailer file it came from
  std::vector<std::string> exec;    // the Exec line split into words, field codes kept
};

// The first thumbnailer of the data home, then of the data folders, that
// names this MIME type.
std::optional<DesktopThumbnailer> find_desktop_thumbnailer(std::string_view mime_type);

// The Exec line's words with %i, %u, %o, %s and %% filled in.
std::vector<std::string> thumbnailer_arguments(const DesktopThumbnailer& thumbnailer, const std::string& input,
                                               const std::string& output, std::uint32_t size);

// Whether "bwrap" from PATH can start a sandbox here.
bool sandbox_available();

// The thumbnail a thumbnailer makes of `path`, decoded; errors are the
// reason in a few words (the caller wraps them in "GetImage failed: {}").
Result<media::DecodedImage> run_desktop_thumbnailer(const std::string& path, std::uint32_t size);

}  // namespace tx::fs
