// The "FTP: " and "[TX-NW] " lines: to standard output, one whole line per
// call whatever thread writes (the headless host has pointed standard
// output at standard error). Not the health log.
#pragma once

#include <string_view>

namespace tx::remote {

void write_diagnostic_line(std::string_view line);

}  // namespace tx::remote
