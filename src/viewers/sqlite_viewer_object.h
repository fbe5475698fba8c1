// One table or view of a database inspected by `inspect_sqlite_viewer`: an
// entry of `objects` in its page reply.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace tx::viewers {

enum class SqliteObjectKind : std::uint8_t { Table, View };

struct SqliteViewerObject {
  std::string name;
  SqliteObjectKind kind = SqliteObjectKind::Table;
  // The SQL definition as the database stores it; empty, never null, when
  // the database holds none.
  std::string schema;
};

}  // namespace tx::viewers

template <>
struct tx::json::EnumTraits<tx::viewers::SqliteObjectKind> {
  static constexpr std::array names{std::string_view{"table"}, std::string_view{"view"}};
};

template <>
struct tx::json::RecordTraits<tx::viewers::SqliteViewerObject> {
  using R = tx::viewers::SqliteViewerObject;
  static constexpr std::string_view name = "SqliteViewerObject";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("kind", &R::kind),
      required("schema", &R::schema),
  };
};
