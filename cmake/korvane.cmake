# korvane_module(<name> DEPS <libs...> [TEST_DEPS <libs...>])
#
# Every folder is one static library made of its *.cpp files and one GoogleTest
# binary made of its *_test.cpp files. Test suites whose name contains
# "Integration" get the ctest label `integration` (real processes, ptys,
# sockets); suites whose name contains "Browser" get `browser`; all others are
# `unit`.
function(korvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${M_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}_test
      TEST_FILTER "-*Integration*:*Browser*"
      PROPERTIES LABELS unit
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name}_test
      TEST_FILTER "*Integration*"
      PROPERTIES LABELS integration TIMEOUT 300
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name}_test
      TEST_FILTER "*Browser*"
      PROPERTIES LABELS browser TIMEOUT 300
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
