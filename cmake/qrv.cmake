# Turns a package folder into a library target and its test binary.
#
#   qrv_package(DEPS <targets…> [TEST_DEPS <targets…>])
#
# The target is named after the folder below src/: src/platform/tmpl becomes qrv_platform_tmpl
# (alias qrv::platform::tmpl). Sources are the folder's *.cpp files except *_test.cpp and
# *_fuzz.cpp; a folder without sources becomes a header-only (INTERFACE) library. All *_test.cpp
# files form one test binary <target>_test, registered with ctest. Each *_fuzz.cpp becomes a fuzz
# target when QRV_FUZZ is on.

set(QRV_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

function(qrv_target_name out dir)
  file(RELATIVE_PATH rel ${QRV_SOURCE_ROOT}/src ${dir})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "qrv_${name}" PARENT_SCOPE)
endfunction()

function(qrv_package)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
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
    add_test(NAME ${target} COMMAND ${target}_test)
  endif()

  if(QRV_FUZZ AND fuzzers)
    foreach(f IN LISTS fuzzers)
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${target}_${fname} ${f})
      target_link_libraries(${target}_${fname} PRIVATE ${target} ${P_TEST_DEPS})
      target_link_options(${target}_${fname} PRIVATE -fsanitize=fuzzer)
      target_compile_definitions(${target}_${fname} PRIVATE QRV_SOURCE_DIR="${QRV_SOURCE_ROOT}")
      set_target_properties(${target}_${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      set_property(GLOBAL APPEND PROPERTY QRV_FUZZ_TARGETS ${target}_${fname})
    endforeach()
  endif()
endfunction()
