// The one kind of page a share visitor sees: a header with the product
// mark, a title, a toolbar with a back link and a count, a list of rows and
// a footer, carrying listings, error messages, the sign-in form and the
// video page. The inline script's hash goes into the page's policy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "share/share_target.h"

namespace tx::share {

std::string render_listing_row(const ListingEntry& entry, std::string_view language);

// The texts every row of one page shares, escaped once.
struct RowTexts {
  std::string folder;
  std::string file;
  std::string download;
  static RowTexts of_language(std::string_view language);
};
// The same row appended to a page being built.
void append_listing_row(std::string& out, const ListingEntry& entry, const RowTexts& texts);

http::Response render_share_page(std::string_view rows, std::string_view title, const std::optional<std::string>& back,
                                 bool gallery, std::string_view language);

// A folder's page, its rows written straight into the one buffer of the answer.
http::Response render_listing_page(std::span<const ListingEntry> entries, std::string_view title,
                                   const std::optional<std::string>& back, std::string_view language);

http::Response render_error_page(int status, std::string_view language, std::string_view message_key,
                                 const std::optional<std::string>& back);

http::Response render_sign_in_page(std::string_view share_id, std::string_view message, int status,
                                   std::string_view language);

// "1023 B", "1.5 KB", "1.0 MB".
std::string format_share_size(std::uint64_t bytes);

// The script placed in every page, line ends made LF.
const std::string& share_page_script();

// The built-in brand image (PNG, 512 x 512).
const std::string& share_brand_image();

}  // namespace tx::share
