// The lines of an FTP folder listing read as entries. Servers answer LIST in
// the form of their own system (a Unix long listing or a DOS one) and MLSD
// in fact lines; each line is read by the first form that takes it, and a
// line that none takes still lists under its own text. Only lines end a
// line: a CR alone is part of it. A name that is not one path component
// ("." or "..", or holding "/" or NUL) is left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "remote/remote_records.h"

namespace tx::remote {

struct FtpListing {
  // Lines received, the empty ones and the names left out included.
  std::size_t line_count = 0;
  std::vector<RemoteEntry> entries;
};

// `current_year` (of the UTC calendar) dates the Unix lines that give a
// time of day in place of a year.
FtpListing parse_ftp_listing(std::string_view text, std::chrono::year current_year);

}  // namespace tx::remote
