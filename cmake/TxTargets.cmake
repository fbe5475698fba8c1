# Helpers that keep every subsystem library and test built the same way.

# The flags every library, test and precompiled header is compiled with. A
# precompiled header is used only by a compile whose macros and code
# generation flags match its own, so all of them take these and nothing that
# differs.
add_library(tx_flags INTERFACE)
target_link_libraries(tx_flags INTERFACE nlohmann_json::nlohmann_json fmt::fmt Boost::headers Threads::Threads)
target_compile_definitions(tx_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
# GLib's flags bring -pthread (and with it _REENTRANT); every target must be
# compiled with it, or the precompiled header is silently skipped.
target_compile_options(tx_flags INTERFACE -pthread)
include(${CMAKE_CURRENT_LIST_DIR}/TrimmedJsonHeader.cmake)

# One precompiled header per layer, so that no file maps in (and pays the
# deferred instantiations of) a library it never includes:
#   base          the standard library, fmt and the JSON library
#   runtime       base and Asio, for the libraries that run coroutines
#   test_base     base and GoogleTest
#   test_runtime  runtime and GoogleTest
# CMake builds a precompiled header only for a target with a source of its
# own: the anchor, which holds no code.
function(tx_precompiled_header name header)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tx_flags ${ARGN})
  target_precompile_headers(${name} PRIVATE ${header})
endfunction()
tx_precompiled_header(tx_pch_base ${PROJECT_SOURCE_DIR}/src/pch.h)
tx_precompiled_header(tx_pch_runtime ${PROJECT_SOURCE_DIR}/src/pch_runtime.h)

# tx_use_precompiled_header(TARGET LAYER): LAYER is base, runtime, test_base,
# test_runtime or none.
function(tx_use_precompiled_header target layer)
  if(NOT layer STREQUAL "none")
    target_precompile_headers(${target} REUSE_FROM tx_pch_${layer})
  endif()
endfunction()

# Unity builds: each library and test executable compiles its sources in
# batches, one translation unit per batch, so that the headers, the precompiled
# header's mapping and the instantiations every file repeats (the JSON
# library's, Asio's) are paid once per batch rather than once per file. Files
# of one batch share a translation unit: two helpers of the same name in
# unnamed namespaces of neighbouring files no longer compile, and such a file
# is listed with tx_compile_alone until the names differ.
#
# The optimised preset takes each library whole as one batch (size 0): it
# builds no tests to run side by side, and every further batch of a library
# pays the header's mapping and the instantiations its files share again.
# The sanitizer preset keeps batches of eight, so that its builds and its
# tests' edit-compile cycles stay parallel.
option(TX_UNITY_BUILD "Compile the sources of each library and test in batches" ON)
set(TX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch (0: one batch per target)")

function(tx_batch_sources target)
  if(NOT TX_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TX_UNITY_BATCH_SIZE})
  # GCC takes every included file for a header and warns of a class in it
  # with a member of a type without linkage. In a batch that fires on every
  # coroutine's frame, which the compiler itself builds (nothing in the code
  # to fix), and on classes that use a type of the unnamed namespace, which is
  # right for a header and wrong for a source. Headers are still checked in
  # every file compiled on its own and in a build with TX_UNITY_BUILD=OFF.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# tx_compile_alone(TARGET file ...): sources (relative to the calling folder)
# compiled on their own, outside the target's batches.
function(tx_compile_alone target)
  foreach(file ${ARGN})
    set_source_files_properties(${file} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# tx_library(NAME [GLOB] [SOURCES ...] [DEPS ...] [PCH base|runtime|none]): a
# subsystem's library, its headers reachable as "folder/header.h" from the
# src/ root. GLOB takes every .cpp of the folder; without sources the library
# is headers only (interface). PCH defaults to base; take runtime when the
# library's files include core/runtime.h (directly, or through the header of
# a command that runs as a task).
function(tx_library name)
  cmake_parse_arguments(ARG "GLOB" "PCH" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH base)
  endif()
  if(ARG_GLOB)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC tx_flags ${ARG_DEPS})
    tx_use_precompiled_header(${name} ${ARG_PCH})
    tx_batch_sources(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE tx_flags ${ARG_DEPS})
  endif()
endfunction()

# tx_test(NAME SOURCES ... DEPS ... [PCH base|runtime]): one GoogleTest
# executable registered with CTest, its sources batched like a library's.
# PCH defaults to runtime; the tests of the libraries below the core take base.
if(TX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  tx_precompiled_header(tx_pch_test_base ${PROJECT_SOURCE_DIR}/tests/test_pch.h GTest::gtest)
  tx_precompiled_header(tx_pch_test_runtime ${PROJECT_SOURCE_DIR}/tests/test_pch_runtime.h GTest::gtest)
endif()
function(tx_test name)
  cmake_parse_arguments(ARG "" "PCH" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH runtime)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  tx_use_precompiled_header(${name} test_${ARG_PCH})
  tx_batch_sources(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
