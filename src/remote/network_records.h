// Entries of the network neighbourhood: computers, shares and printers.
// Written only.
#pragma once

#include <string>

#include "json/json.h"

namespace tx::remote {

struct NetworkResource {
  std::string name;
  std::string path;
  // The shell source sets this for each folder that is not a printer, workgroups and file shares
  // included.
  bool is_server = false;
  // From the shell source this is "printer", "server", "share", "workgroup" or "generic".
  std::string resource_type;
};

}  // namespace tx::remote

template <>
struct tx::json::RecordTraits<tx::remote::NetworkResource> {
  using R = tx::remote::NetworkResource;
  static constexpr std::string_view name = "NetworkResource";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("path", &R::path),
      required("is_server", &R::is_server),
      required("resource_type", &R::resource_type),
  };
};
