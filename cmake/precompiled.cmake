# Precompiled headers: nlohmann/json (which updater.h brings into nearly every
# file), GoogleTest, the service's HTTP library and Dear ImGui are most of
# what each file costs to compile. Each is compiled once per tree in one
# target and reused by the targets built with the same flags; included last,
# after every target exists. Every C++ target of our own takes one (the
# product's when no other), so that a file costs only its own code.

set(kes_pch_standard <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <stdexcept> <string> <string_view> <thread> <utility> <vector>)

# GCC 12 reports -Warray-bounds and -Wstringop-overflow inside libstdc++'s std::string operator+ (a
# known false positive of that release) once <string> comes from a
# precompiled header, whose system-header locations no longer hide it.
set(kes_pch_options "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(kes_pch_options -Wno-array-bounds -Wno-stringop-overflow)
endif()

# kes_precompile(OWNER HEADERS... [REUSERS targets...]): OWNER compiles the
# header list; every existing target in REUSERS takes OWNER's.
function(kes_precompile owner)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;REUSERS")
  target_precompile_headers(${owner} PRIVATE ${arg_HEADERS})
  target_compile_options(${owner} PRIVATE ${kes_pch_options})
  kes_precompile_reuse(${owner} ${arg_REUSERS})
endfunction()

function(kes_precompile_reuse owner)
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      target_precompile_headers(${target} REUSE_FROM ${owner})
      target_compile_options(${target} PRIVATE ${kes_pch_options})
    endif()
  endforeach()
endfunction()

# The product's libraries and programs (and, below, every target left).
kes_precompile(kes_updates HEADERS ${kes_pch_standard} <nlohmann/json.hpp>)

# The window: our files only. Dear ImGui's own sources define what they need
# before imgui.h, and stb's implementation file defines its switches first.
kes_precompile(kes_shell HEADERS ${kes_pch_standard} <nlohmann/json.hpp> <SDL3/SDL.h> <imgui.h>)
get_target_property(kes_shell_sources kes_shell SOURCES)
foreach(source IN LISTS kes_shell_sources)
  if(source MATCHES "imgui|stb\\.cpp$")
    set_source_files_properties(${source} TARGET_DIRECTORY kes_shell PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endforeach()

# The service and the benchmark that drives it with the same HTTP library.
kes_precompile(kestrane_service HEADERS ${kes_pch_standard} <nlohmann/json.hpp> <httplib.h>
  REUSERS kestrane_statistics)

# The tests: one header for every test program and their support, made by a
# target of its own. A header is refused where a macro it was made with is
# missing, and the support library defines the paths of the programs it runs.
if(TARGET kes_test_support)
  set(kes_test_pch_source ${CMAKE_CURRENT_BINARY_DIR}/kes_test_pch.cpp)
  if(NOT EXISTS ${kes_test_pch_source})
    file(WRITE ${kes_test_pch_source} "// Carries the tests' precompiled header.\n")
  endif()
  add_library(kes_test_pch OBJECT ${kes_test_pch_source})
  # GoogleTest and nlohmann/json live in the system include folder: nothing to
  # link. The same warnings as the tests: -Wpedantic changes what is predefined.
  kes_warnings(kes_test_pch)
  # What GoogleTest's imported targets give every test, and the tests' options.
  target_compile_definitions(kes_test_pch PRIVATE GTEST_HAS_PTHREAD=1)
  get_property(kes_test_options DIRECTORY tests PROPERTY COMPILE_OPTIONS)
  target_compile_options(kes_test_pch PRIVATE ${kes_test_options})
  get_property(kes_tests DIRECTORY tests PROPERTY BUILDSYSTEM_TARGETS)
  get_property(kes_unit_tests DIRECTORY tests/unit PROPERTY BUILDSYSTEM_TARGETS)
  get_property(kes_gui_tests DIRECTORY tests/gui PROPERTY BUILDSYSTEM_TARGETS)
  kes_precompile(kes_test_pch HEADERS ${kes_pch_standard} <nlohmann/json.hpp> <gtest/gtest.h>
    REUSERS ${kes_tests} ${kes_unit_tests} ${kes_gui_tests})
endif()

# Every other target of ours: the product's header.
function(kes_targets_below directory result)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    kes_targets_below(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${result} ${targets} PARENT_SCOPE)
endfunction()
kes_targets_below(${PROJECT_SOURCE_DIR} kes_all_targets)
set(kes_rest "")
foreach(target IN LISTS kes_all_targets)
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  # kes_system: kes_updates links it, so it cannot wait for kes_updates' header.
  if(NOT own AND NOT reused AND NOT target STREQUAL "kes_system")
    list(APPEND kes_rest ${target})
  endif()
endforeach()
kes_precompile_reuse(kes_updates ${kes_rest})
