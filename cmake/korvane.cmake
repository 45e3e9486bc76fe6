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
    korvane_test(${name}_test SOURCES ${tests} DEPS ${name} ${M_TEST_DEPS})
  endif()
endfunction()

# korvane_test(<name> SOURCES <files...> [DEPS <libs...>])
#
# One GoogleTest binary: linked with GoogleTest's main, told where the source and build trees are
# (KORVANE_SOURCE_DIR, KORVANE_BINARY_DIR, from tests/support/test_paths.h, which every source of it
# includes first), and registered with ctest under the labels above by the names of its suites.
# korvane_module makes each folder's with it; tests that live outside the folders (tests/scenario,
# tests/engine) use it directly.
function(korvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} korvane_test_paths GTest::gmock GTest::gtest_main)
  # Named relative to the include path, so that the command line carries no clone's path.
  target_compile_options(${name} PRIVATE -include tests/support/test_paths.h)
  gtest_discover_tests(${name}
    TEST_FILTER "-*Integration*:*Browser*"
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name}
    TEST_FILTER "*Integration*"
    PROPERTIES LABELS integration TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name}
    TEST_FILTER "*Browser*"
    PROPERTIES LABELS browser TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()

# The test binaries' own sources are drivers, and GoogleTest's and the JSON library's templates make
# them the dearest objects of a build. They get line tables only, which is all a failure's stack needs,
# and -Og: their work is calling the code under test, which keeps the flags of its tree, and -Og
# compiles them about a quarter faster than -O2 and a third faster than -O1 under the sanitizers
# (the figures are in the README's section on tests). An empty list builds them like everything else
# (for a debugger that shows their locals).
set(korvane_test_flags "-Og;-g1")
set(KORVANE_TEST_CXX_FLAGS "${korvane_test_flags}" CACHE STRING "Extra compile flags of the GoogleTest binaries' own sources")

# korvane_finish_tests(): called once, after every folder. Gives every GoogleTest binary the flags
# above, and makes the target `integration_deps`: the GoogleTest binaries whose sources hold an
# integration suite (a name with "Integration", see korvane_module) and every other executable but the
# fuzz replays (the worker, the simulated receiver, the caster, the probes the scripted scenarios
# run), which is what `ctest -L integration` needs. The ThreadSanitizer tree builds only that.
function(korvane_finish_tests)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(deps "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(NOT "${libs}" MATCHES "GTest::")
        if(NOT t MATCHES "^fuzz_")
          list(APPEND deps ${t})
        endif()
        continue()
      endif()
      if(KORVANE_TEST_CXX_FLAGS)
        target_compile_options(${t} PRIVATE ${KORVANE_TEST_CXX_FLAGS})
      endif()
      get_target_property(srcs ${t} SOURCES)
      get_target_property(srcdir ${t} SOURCE_DIR)
      foreach(src IN LISTS srcs)
        if(NOT IS_ABSOLUTE ${src})
          set(src ${srcdir}/${src})
        endif()
        if(EXISTS ${src})
          file(STRINGS ${src} hits REGEX "Integration" LIMIT_COUNT 1)
          if(hits)
            list(APPEND deps ${t})
            break()
          endif()
        endif()
      endforeach()
    endforeach()
  endwhile()
  add_custom_target(integration_deps DEPENDS ${deps})
endfunction()
