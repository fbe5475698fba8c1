// The page reply of `inspect_sqlite_viewer`, and the text of a REAL cell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "viewers/sqlite_viewer_object.h"

namespace tx::viewers {

struct SqliteViewerPage {
  std::vector<SqliteViewerObject> objects;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // one cell text per column
  bool has_more = false;
};

std::string serialize_sqlite_viewer_page(const SqliteViewerPage& page);

// The shortest text that reads back as the same value, always positional
// (1e21 gives twenty-two digits, 1e-7 gives 0.0000001), a whole value without
// a fraction ("3", "-0"), and "NaN", "inf" or "-inf" for non-finite values.
std::string format_float(double value);

}  // namespace tx::viewers

template <>
struct tx::json::RecordTraits<tx::viewers::SqliteViewerPage> {
  using R = tx::viewers::SqliteViewerPage;
  static constexpr std::string_view name = "SqliteViewerPage";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("objects", &R::objects),
      required("columns", &R::columns),
      required("rows", &R::rows),
      required("hasMore", &R::has_more),
  };
};
