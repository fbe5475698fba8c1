# The JSON library defines two user-defined literals as inline functions in
# its main header. Their bodies name the parser, so GCC instantiates the whole
# parser for `const char*` input at the end of every translation unit that
# includes the header, even one that never parses, and throws it away: about
# two CPU-seconds per compile, a fifth of the clean build. Nothing here uses
# the literals, so the build reads a copy of the installed header without
# them, generated at configure time; the library's other headers are the
# installed ones. When the installed header does not have the expected text
# the copy is not made and the installed header is used unchanged.
get_target_property(tx_json_include_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_file(TX_INSTALLED_JSON_HEADER nlohmann/json.hpp PATHS ${tx_json_include_dirs} NO_DEFAULT_PATH)
if(NOT TX_INSTALLED_JSON_HEADER)
  find_file(TX_INSTALLED_JSON_HEADER nlohmann/json.hpp)
endif()

set(TX_TRIMMED_JSON_DIR ${CMAKE_BINARY_DIR}/trimmed-json)
file(READ ${TX_INSTALLED_JSON_HEADER} tx_json_header)
string(FIND "${tx_json_header}" "inline namespace json_literals\n{" tx_literals_begin)
string(FIND "${tx_json_header}" "}  // namespace json_literals" tx_literals_end)
string(FIND "${tx_json_header}" "#if JSON_USE_GLOBAL_UDLS" tx_global_literals)
if(tx_literals_begin GREATER 0 AND tx_literals_end GREATER tx_literals_begin AND tx_global_literals GREATER tx_literals_end)
  string(LENGTH "inline namespace json_literals\n{" tx_opening_length)
  math(EXPR tx_body_begin "${tx_literals_begin} + ${tx_opening_length}")
  string(SUBSTRING "${tx_json_header}" 0 ${tx_body_begin} tx_head)
  string(SUBSTRING "${tx_json_header}" ${tx_literals_end} -1 tx_tail)
  # Without their definitions the global using-declarations would not compile.
  string(REPLACE "#if JSON_USE_GLOBAL_UDLS" "#if 0" tx_tail "${tx_tail}")
  # Written only when it differs, so that a reconfigure rebuilds nothing.
  file(MAKE_DIRECTORY ${TX_TRIMMED_JSON_DIR}/nlohmann)
  file(WRITE ${TX_TRIMMED_JSON_DIR}/json.hpp.new "${tx_head}\n${tx_tail}")
  file(COPY_FILE ${TX_TRIMMED_JSON_DIR}/json.hpp.new ${TX_TRIMMED_JSON_DIR}/nlohmann/json.hpp ONLY_IF_DIFFERENT)
  target_include_directories(tx_flags BEFORE INTERFACE ${TX_TRIMMED_JSON_DIR})
  message(STATUS "JSON library header without its literals: ${TX_TRIMMED_JSON_DIR}/nlohmann/json.hpp")
else()
  message(STATUS "JSON library header used as installed (its literals were not found)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TX_INSTALLED_JSON_HEADER})
