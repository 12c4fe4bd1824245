# Turns a package folder into a library target and its test binary.
#
#   qrv_package(DEPS <targets…> [TEST_DEPS <targets…>] [TEST_SHARDS <n>])
#
# The target is named after the folder below src/: src/platform/tmpl becomes qrv_platform_tmpl
# (alias qrv::platform::tmpl). Sources are the folder's *.cpp files except *_test.cpp and
# *_fuzz.cpp; a folder without sources becomes a header-only (INTERFACE) library. All *_test.cpp
# files form one test binary <target>_test, registered with ctest as TEST_SHARDS shards (GoogleTest
# sharding) so that ctest -j runs a large package's cases on several cores; without TEST_SHARDS
# the count follows the number of test cases. Each *_fuzz.cpp becomes a fuzz target when QRV_FUZZ
# is on.

set(QRV_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

# Precompiled headers (QRV_PCH): what nearly every translation unit includes, parsed once for the
# libraries and once for the tests, and shared by every target (the flags are the same throughout;
# a target's further -D macros do not conflict with these). The heavy library headers are not here:
# they stay in the few .cpp files that need them.
if(QRV_PCH)
  set(qrv_pch_headers
    <algorithm> <any> <array> <chrono> <cstdint> <cstring> <expected> <functional> <iterator>
    <map> <memory> <mutex> <optional> <set> <source_location> <sstream> <string> <string_view>
    <tuple> <unordered_map> <utility> <variant> <vector>
    <fmt/core.h> <fmt/format.h>
    ${QRV_SOURCE_ROOT}/src/platform/text/text.h
    ${QRV_SOURCE_ROOT}/src/platform/timeutil/timeutil.h
    ${QRV_SOURCE_ROOT}/src/platform/json/json.h
    ${QRV_SOURCE_ROOT}/src/domain/errs/errs.h
    ${QRV_SOURCE_ROOT}/src/domain/id/id.h)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The header's time stamp is no part of its identity (lets the compiler cache reuse results).
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
  add_library(qrv_pch_lib OBJECT ${QRV_SOURCE_ROOT}/cmake/pch.cpp)
  target_include_directories(qrv_pch_lib PRIVATE ${QRV_SOURCE_ROOT}/src)
  target_link_libraries(qrv_pch_lib PRIVATE fmt::fmt)
  target_precompile_headers(qrv_pch_lib PRIVATE ${qrv_pch_headers})
  if(QRV_TESTS)
    add_library(qrv_pch_test OBJECT ${QRV_SOURCE_ROOT}/cmake/pch.cpp)
    target_include_directories(qrv_pch_test PRIVATE ${QRV_SOURCE_ROOT}/src)
    target_link_libraries(qrv_pch_test PRIVATE fmt::fmt GTest::gmock GTest::gtest)
    target_precompile_headers(qrv_pch_test PRIVATE ${qrv_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# qrv_precompiled(<target> lib|test): the target's sources start from the shared header.
function(qrv_precompiled target kind)
  if(QRV_PCH)
    target_precompile_headers(${target} REUSE_FROM qrv_pch_${kind})
  endif()
endfunction()

# qrv_add_gtest(<name> <test binary> <shards>): registers the binary with ctest, as <name> or,
# for more than one shard, as <name>.0 … <name>.<shards-1>, each running its share of the cases.
function(qrv_add_gtest name exe shards)
  if(shards LESS_EQUAL 1)
    add_test(NAME ${name} COMMAND ${exe})
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.${i} COMMAND ${exe})
    set_tests_properties(${name}.${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# The shard count for a test binary of these sources: one per 15 test cases, at most 8.
function(qrv_default_shards out)
  set(n 0)
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} cases REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    list(LENGTH cases c)
    math(EXPR n "${n} + ${c}")
  endforeach()
  math(EXPR shards "(${n} + 14) / 15")
  if(shards GREATER 8)
    set(shards 8)
  endif()
  set(${out} ${shards} PARENT_SCOPE)
endfunction()

function(qrv_target_name out dir)
  file(RELATIVE_PATH rel ${QRV_SOURCE_ROOT}/src ${dir})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "qrv_${name}" PARENT_SCOPE)
endfunction()

function(qrv_package)
  cmake_parse_arguments(P "" "TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  qrv_target_name(target ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  set(fuzzers "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${QRV_SOURCE_ROOT}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS} Threads::Threads)
    qrv_precompiled(${target} lib)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${QRV_SOURCE_ROOT}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS} Threads::Threads)
  endif()

  if(QRV_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE
      QRV_SOURCE_DIR="${QRV_SOURCE_ROOT}" QRV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    qrv_precompiled(${target}_test test)
    set(shards ${P_TEST_SHARDS})
    if(NOT shards)
      qrv_default_shards(shards ${tests})
    endif()
    qrv_add_gtest(${target} ${target}_test ${shards})
  endif()

  if(QRV_FUZZ AND fuzzers)
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${target}_${fname} ${f})
      target_link_libraries(${target}_${fname} PRIVATE ${target} ${P_TEST_DEPS})
      target_link_options(${target}_${fname} PRIVATE -fsanitize=fuzzer)
      target_compile_definitions(${target}_${fname} PRIVATE QRV_SOURCE_DIR="${QRV_SOURCE_ROOT}")
      qrv_precompiled(${target}_${fname} lib)
      set_target_properties(${target}_${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      set_property(GLOBAL APPEND PROPERTY QRV_FUZZ_TARGETS ${target}_${fname})
    endforeach()
  endif()
endfunction()
