# Build helpers shared by every component folder.

add_library(harbell_options INTERFACE)
# Designated initialisers that leave members at their defaults are idiomatic here.
target_compile_options(harbell_options INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
target_include_directories(harbell_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
# lld links the sanitized test binaries (each well over 100 MB of objects
# and debug lines) in about a third of the time the default linker takes,
# and a tree has over a hundred of them. Without lld the default linker
# builds the same binaries.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld HARBELL_HAVE_LLD)
if(HARBELL_HAVE_LLD)
  target_link_options(harbell_options INTERFACE -fuse-ld=lld)
endif()

# harbell_daemon_program(<target>): link options of the long-running
# programs. lld lays each unit's start-up code and its cold paths out
# wherever the unit's other code lies, so the start of a daemon touches
# pages all through its text, and the kernel maps a file's cached pages in
# runs around each page touched: an idle harbell kept three quarters of its
# binary resident. Kept together by their section prefix, as GNU ld does by
# default, the start-up code leaves 3.7 MB less of it mapped.
function(harbell_daemon_program target)
  if(HARBELL_HAVE_LLD)
    target_link_options(${target} PRIVATE -Wl,-z,keep-text-section-prefix)
  endif()
endfunction()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Boost 1.74 does not detect clang 14's coroutines with libstdc++.
  target_compile_definitions(harbell_options INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()
if(HARBELL_SANITIZE)
  # gcc leaves a double converted to an integer it does not fit unchecked
  # under "undefined" (clang checks it there), and a number read from a
  # program or a config file is exactly such a double.
  target_compile_options(harbell_options INTERFACE -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined,float-cast-overflow)
  target_link_options(harbell_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()
if(HARBELL_FUZZ)
  # Every library carries libFuzzer's coverage instrumentation, so that the
  # sanitizer tree the tests run on links the fuzz targets too instead of
  # compiling everything a second time; outside a fuzz target the coverage
  # hooks fall back to the sanitizer runtime's empty ones. Undefined
  # behaviour must stop the target like a crash, or the fuzzer reports it
  # and carries on to a clean exit.
  target_compile_options(harbell_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(harbell_options INTERFACE -fsanitize=address,undefined)
endif()
if(HARBELL_SANITIZE OR HARBELL_FUZZ)
  # The sanitized programs are linked at a fixed address: as position-
  # independent executables each carried some three million relative
  # relocations (instrumented code and its metadata), which the loader
  # applied at every start, about half of a test process's start-up, and
  # which made every link a third longer. A test process starts once per
  # suite, over four hundred times a run. Release builds stay
  # position-independent.
  target_link_options(harbell_options INTERFACE -no-pie)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (HARBELL_SANITIZE OR HARBELL_FUZZ))
  # clang 14 cannot emit the function-type check of "undefined" for a
  # coroutine at -O0 ("Cannot represent a difference across sections"); g++
  # has no such check, so the tree keeps every check it had. After the
  # -fsanitize options above, which would turn it back on.
  target_compile_options(harbell_options INTERFACE -fno-sanitize=function)
endif()

# HARBELL_PCH precompiles the system headers most units include (libstdc++,
# fmt, tl::expected, nlohmann, and GoogleTest for the tests): in the
# sanitizer tree at -O0 parsing them again took a fifth to a half of a
# unit's compile time. One header is built for the libraries and programs,
# one for the tests, and in a tree with fuzz targets one for the libraries
# and programs built without the coverage hooks; every target reuses one of
# them, so all units of a kind compile with the same options. The release and bench trees
# build without it, so a library or program that forgets one of these
# includes still fails to compile there.
option(HARBELL_PCH "Precompile the common system headers once for all targets" OFF)
if(HARBELL_PCH)
  # A unit must be compiled with the options its header was, and some
  # packages' flags bring -pthread along: every unit compiles with it.
  target_compile_options(harbell_options INTERFACE -pthread)
endif()
set(HARBELL_PCH_HEADERS
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>)

# The units of the tests carry no fuzzing coverage hooks: nothing fuzzes
# them, and the hooks took a quarter of a test unit's compile time and
# two fifths of its object size. The code under test keeps its hooks.
add_library(harbell_test_options INTERFACE)
if(HARBELL_FUZZ)
  target_compile_options(harbell_test_options INTERFACE -fno-sanitize=fuzzer-no-link)
endif()
# The same for the libraries no fuzz target links and for the programs
# (harbell_drop_unfuzzed_coverage below).
add_library(harbell_nocov_options INTERFACE)
if(HARBELL_FUZZ)
  target_compile_options(harbell_nocov_options INTERFACE -fno-sanitize=fuzzer-no-link)
endif()

# harbell_precompiled_headers(): the shared headers, once the packages
# they include are found.
function(harbell_precompiled_headers)
  if(NOT HARBELL_PCH)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/harbell_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "")
  add_library(harbell_pch OBJECT ${src})
  target_link_libraries(harbell_pch PRIVATE harbell_options fmt::fmt nlohmann_json::nlohmann_json tl::expected)
  target_precompile_headers(harbell_pch PRIVATE ${HARBELL_PCH_HEADERS})
  if(HARBELL_FUZZ)
    add_library(harbell_pch_nocov OBJECT ${src})
    target_link_libraries(harbell_pch_nocov PRIVATE harbell_options harbell_nocov_options fmt::fmt
      nlohmann_json::nlohmann_json tl::expected)
    target_precompile_headers(harbell_pch_nocov PRIVATE ${HARBELL_PCH_HEADERS})
  endif()
  if(HARBELL_TESTS)
    add_library(harbell_pch_test OBJECT ${src})
    target_link_libraries(harbell_pch_test PRIVATE harbell_options harbell_test_options fmt::fmt
      nlohmann_json::nlohmann_json tl::expected GTest::gtest GTest::gmock)
    target_precompile_headers(harbell_pch_test PRIVATE ${HARBELL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# harbell_use_pch(<target> [TEST]): reuse the shared precompiled header.
function(harbell_use_pch target)
  if(NOT HARBELL_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM harbell_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM harbell_pch)
  endif()
endfunction()

# harbell_use_pch_in_programs(<dir>): the programs a folder below <dir>
# declares with add_executable itself (the daemons, tools and benchmarks)
# reuse the shared header too, when they are built with the tree's options
# and are not tests.
function(harbell_use_pch_in_programs dir)
  if(NOT HARBELL_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND NOT reuse AND "harbell_options" IN_LIST libs
       AND NOT "GTest::gtest" IN_LIST libs AND NOT "harbell_test_options" IN_LIST libs)
      harbell_use_pch(${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    harbell_use_pch_in_programs(${sub})
  endforeach()
endfunction()

# harbell_drop_unfuzzed_coverage(): the libraries that no fuzz target links,
# not even through another library, and the programs compile without
# libFuzzer's coverage hooks, as the tests do: nothing would read them. The
# set follows the fuzz targets' links, so a library a new fuzz target links
# gets its hooks back without an edit here.
function(harbell_drop_unfuzzed_coverage)
  if(NOT HARBELL_FUZZ)
    return()
  endif()
  get_property(fuzzers GLOBAL PROPERTY HARBELL_FUZZ_TARGETS)
  set(reached "")
  set(queue ${fuzzers})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST reached)
      continue()
    endif()
    list(APPEND reached ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps interface)
      if(d AND TARGET ${d} AND NOT d IN_LIST reached)
        list(APPEND queue ${d})
      endif()
    endforeach()
  endwhile()
  harbell_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t IN_LIST reached)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT "harbell_options" IN_LIST libs OR "harbell_test_options" IN_LIST libs OR "GTest::gtest" IN_LIST libs)
      continue()
    endif()
    target_link_libraries(${t} PRIVATE harbell_nocov_options)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(reuse STREQUAL "harbell_pch")
      set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM harbell_pch_nocov)
    endif()
  endforeach()
endfunction()

# harbell_targets_below(<dir> <var>): the targets <dir> and its folders declare.
function(harbell_targets_below dir var)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    harbell_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# harbell_add_components(<dir>): add every folder below <dir> (and <dir>
# itself) that carries a CMakeLists.txt. A component's CMakeLists never adds
# its sub-folders itself.
function(harbell_add_components dir)
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir})
    return()
  endif()
  file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(sub ${list_file} DIRECTORY)
    add_subdirectory(${sub})
  endforeach()
endfunction()

# harbell_sources_missing(<var> <sources>...): sets <var> when a listed source
# does not exist yet. Several people grow the tree at once, and a folder whose
# list names a file still being written must not stop everyone's configure: a
# developer build leaves that target out with a warning; under CI
# (CI=true) a missing file is an error, so nothing is left out silently.
function(harbell_sources_missing var)
  set(missing "")
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    # Files the build generates do not exist before it runs.
    string(FIND "${src}" "${PROJECT_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      continue()
    endif()
    if(NOT EXISTS "${src}")
      list(APPEND missing "${src}")
    endif()
  endforeach()
  if(NOT ARGN)
    set(missing "(no sources)")
  endif()
  if(missing)
    if("$ENV{CI}" STREQUAL "true")
      message(FATAL_ERROR "sources missing: ${missing}")
    endif()
    message(WARNING "leaving a target out, sources missing: ${missing}")
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# harbell_library(<name> SOURCES ... [DEPS ...]): the static library of one
# component folder, named harbell_<name>.
function(harbell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  harbell_sources_missing(missing ${ARG_SOURCES})
  if(missing)
    # An empty stand-in, so that the folder's other lines and the folders
    # that link it still configure.
    set(ARG_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/harbell_${name}_missing.cpp)
    file(WRITE ${ARG_SOURCES} "")
  endif()
  add_library(harbell_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(harbell_${name} PUBLIC harbell_options ${ARG_DEPS})
  harbell_use_pch(harbell_${name})
endfunction()

# harbell_lazy_library(<name> <shared library file>): harbell_<name>, what
# the components link for a system library that the loader in
# harbell_<name>_lazy opens on first use, so that a process that never needs
# it never maps it. Under the sanitizers the programs and tests link the
# library itself as well: one loaded after threads have started keeps its
# thread-local storage where the leak checker, walking every thread at exit,
# has been seen to crash on it, and the process then exits 1. The tests of
# the loaders link harbell_<name>_lazy alone, since they check what the
# first call loads.
function(harbell_lazy_library name file)
  add_library(harbell_${name} INTERFACE)
  target_link_libraries(harbell_${name} INTERFACE harbell_${name}_lazy)
  if(HARBELL_SANITIZE OR HARBELL_FUZZ)
    target_link_options(harbell_${name} INTERFACE "LINKER:--push-state,--no-as-needed,${file},--pop-state")
  endif()
endfunction()

# harbell_test(<name> SOURCES ... [DEPS ...]): one GoogleTest binary registered
# with CTest.
function(harbell_test name)
  if(NOT HARBELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  harbell_sources_missing(missing ${ARG_SOURCES})
  if(missing)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE harbell_options harbell_test_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  harbell_use_pch(${name} TEST)
  # One CTest test per suite, listed from the binary after each link (see
  # GTestSuites.cmake for why not one per case). Tests run from the source
  # folder so fixtures are found by relative path.
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${name}> -DNAME=${name}
            -DWORKDIR=${CMAKE_CURRENT_SOURCE_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DBINARY_DIR=${PROJECT_BINARY_DIR} -DOUT=${suites_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  # A binary that was never built shows up as a failing test, not as none.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# harbell_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target (clang only).
function(harbell_fuzzer name)
  if(NOT HARBELL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  harbell_sources_missing(missing ${ARG_SOURCES})
  if(missing)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE harbell_options ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  harbell_use_pch(${name})
  set_property(GLOBAL APPEND PROPERTY HARBELL_FUZZ_TARGETS ${name})
endfunction()

