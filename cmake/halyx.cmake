# halyx_library(<target> SOURCES ... [DEPS ...])
#   One package: a static library whose include root is the checkout, so headers are
#   included by their path ("internal/errx/errx.h").
function(halyx_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# halyx_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [MAIN <target>] [TIMEOUT <s>])
#   One test binary, one ctest entry (a binary that needs lab hosts brings them up once).
#   MAIN names a library that provides main() in place of gtest_main (the lab's does).
function(halyx_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;MAIN" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN GTest::gtest_main)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock ${ARG_MAIN} GTest::gtest)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "HALYX_SOURCE_DIR=${PROJECT_SOURCE_DIR};HALYX_BINARY_DIR=${PROJECT_BINARY_DIR};HALYX_FAKEDB_BIN=${PROJECT_BINARY_DIR}/test/fakedb/bin;HALYX_MKPKG=${PROJECT_BINARY_DIR}/test/fakedb/mkpkg")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
