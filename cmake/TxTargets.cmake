# Helpers that keep every subsystem library and test built the same way.

# One precompiled header for the heavy third-party headers, reused by every target.
add_library(tx_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(tx_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Boost::headers Threads::Threads)
target_compile_definitions(tx_pch PUBLIC BOOST_ASIO_NO_DEPRECATED)
# GLib's flags bring -pthread (and with it _REENTRANT); every target must be
# compiled with it, or the precompiled header is silently skipped.
target_compile_options(tx_pch PUBLIC -pthread)
target_precompile_headers(tx_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.h)

# tx_library(NAME [GLOB] [SOURCES ...] [DEPS ...]): a subsystem's library, its
# headers reachable as "folder/header.h" from the src/ root. GLOB takes every
# .cpp of the folder; without sources the library is headers only (interface).
function(tx_library name)
  cmake_parse_arguments(ARG "GLOB" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_GLOB)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC tx_pch ${ARG_DEPS})
    target_precompile_headers(${name} REUSE_FROM tx_pch)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE tx_pch ${ARG_DEPS})
  endif()
endfunction()

# tx_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
function(tx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(${name} REUSE_FROM tx_pch)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
