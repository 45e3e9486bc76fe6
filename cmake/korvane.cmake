# korvane_module(<name> DEPS <libs...> [TEST_DEPS <libs...>] [TIMING <Suite.Test...>])
#
# Every folder is one static library made of its *.cpp files and one GoogleTest
# binary made of its *_test.cpp files. Test suites whose name contains
# "Integration" get the ctest label `integration` (real processes, ptys,
# sockets); suites whose name contains "Browser" get `browser`; all others are
# `unit`. The tests named under TIMING (GoogleTest filter patterns that name
# their suite) assert how long something took, with room for a loaded machine;
# they also get the label `timing`, so that `ctest -L timing` finds every such
# bound when a machine's load is in question.
function(korvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TIMING" ${ARGN})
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
    korvane_test(${name}_test SOURCES ${tests} DEPS ${name} ${M_TEST_DEPS} TIMING ${M_TIMING})
  endif()
endfunction()

# korvane_test(<name> SOURCES <files...> [DEPS <libs...>] [TIMING <Suite.Test...>])
#
# One GoogleTest binary: linked with GoogleTest's main, told where the source and build trees are
# (KORVANE_SOURCE_DIR, KORVANE_BINARY_DIR, from tests/support/test_paths.h, which every source of it
# includes first), and registered with ctest under the labels above by the names of its suites.
# korvane_module makes each folder's with it; tests that live outside the folders (tests/scenario,
# tests/engine) use it directly.
function(korvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;TIMING" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} korvane_test_paths GTest::gmock GTest::gtest_main)
  # Named relative to the include path, so that the command line carries no clone's path.
  target_compile_options(${name} PRIVATE -include tests/support/test_paths.h)
  # Each kind is discovered twice: once without the timing tests, once with only them, so that no
  # test is registered twice. A timing pattern's kind is read off the suite name it holds.
  set(timing_unit ${T_TIMING})
  list(FILTER timing_unit EXCLUDE REGEX "Integration|Browser")
  set(timing_integration ${T_TIMING})
  list(FILTER timing_integration INCLUDE REGEX "Integration")
  set(timing_browser ${T_TIMING})
  list(FILTER timing_browser INCLUDE REGEX "Browser")
  foreach(kind unit integration browser)
    if(kind STREQUAL "unit")
      set(only "*")
      set(except "*Integration*" "*Browser*")
      set(props LABELS unit)
    else()
      set(only "*Integration*")
      if(kind STREQUAL "browser")
        set(only "*Browser*")
      endif()
      set(except "")
      set(props LABELS ${kind} TIMEOUT 300)
    endif()
    set(skip ${except} ${T_TIMING})
    list(JOIN skip ":" skip)
    if(skip)
      set(skip "-${skip}")
    endif()
    gtest_discover_tests(${name} TEST_FILTER "${only}${skip}" PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
    if(timing_${kind})
      list(JOIN timing_${kind} ":" timed)
      list(JOIN except ":" skip)
      if(skip)
        set(skip "-${skip}")
      endif()
      # Discovery's properties cannot carry a list, so the two labels are set by a script of our own
      # that ctest reads after the discovered tests, over the names discovery listed.
      set(found ${name}_${kind}_timing_tests)
      gtest_discover_tests(${name} TEST_FILTER "${timed}${skip}" TEST_LIST ${found} PROPERTIES ${props}
                           DISCOVERY_TIMEOUT 60)
      set(labels ${CMAKE_CURRENT_BINARY_DIR}/${found}_labels.cmake)
      file(GENERATE OUTPUT ${labels} CONTENT
           "foreach(t IN LISTS ${found})\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${kind};timing\")\nendforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
    endif()
  endforeach()
endfunction()

# The test binaries' own sources are drivers, and GoogleTest's and the JSON library's templates make
# them the dearest objects of a build. They get line tables only, which is all a failure's stack needs,
# and little optimisation: their work is calling the code under test, which keeps the flags of its
# tree. With g++ (the ordinary tree) that is -Og, which compiles them about a quarter faster than -O2
# (-O0 is no faster); with clang (the sanitizer trees) it is -O0, which compiles an instrumented test
# source in about a third of the time of its -Og (the figures are in the README's section on tests). An empty list builds them like everything else (for a debugger
# that shows their locals).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(korvane_test_flags "-O0;-g1")
else()
  set(korvane_test_flags "-Og;-g1")
endif()
set(KORVANE_TEST_CXX_FLAGS "${korvane_test_flags}" CACHE STRING "Extra compile flags of the GoogleTest binaries' own sources")

# A folder's library and its test binary are compiled a few sources at a time as one unit: most
# sources parse the same large headers (GoogleTest and gmock, the JSON and HTTP libraries, the
# application's own), which is the greater part of what each costs. KORVANE_UNITY sources at most go
# into one unit (1 compiles each alone). The units are written into the build tree and name their
# sources relative to the checkout, which is on the include path, so that a unit's text is the same in
# every clone and the compiler cache serves a clone elsewhere.
# One unit is one scope: a source's helpers in anonymous namespaces, its static functions and its
# file-level aliases and using-declarations are seen by the sources after it, where they could clash
# with a helper of the same name or, worse, be picked by an unqualified call in place of the one its
# own source meant. So a source that so much as names one of them starts a new unit (unless it is the
# same using-declaration), as does one without a using-directive that a source before it has (the
# directive's names could meet its own); a source that defines a macro, or has flags of its own, is
# compiled alone.
set(KORVANE_UNITY 8 CACHE STRING "How many sources of a library or test binary are compiled as one unit")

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
      set(abs_srcs "")
      foreach(src IN LISTS srcs)
        if(NOT IS_ABSOLUTE ${src})
          set(src ${srcdir}/${src})
        endif()
        list(APPEND abs_srcs ${src})
      endforeach()
      foreach(src IN LISTS abs_srcs)
        if(EXISTS ${src})
          file(STRINGS ${src} hits REGEX "Integration" LIMIT_COUNT 1)
          if(hits)
            list(APPEND deps ${t})
            break()
          endif()
        endif()
      endforeach()
      korvane_unity_sources(${t} ${abs_srcs})
    endforeach()
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        get_target_property(srcs ${t} SOURCES)
        korvane_unity_sources(${t} ${srcs})
      endif()
    endforeach()
  endwhile()
  add_custom_target(integration_deps DEPENDS ${deps})
endfunction()

# korvane_unity_scan(<source>): sets, for the caller, korvane_unity_macro (the source defines or
# undefines a macro), korvane_unity_local (the names it declares for itself: in anonymous namespaces,
# static, aliases, the last part of its using-declarations), korvane_unity_usings (its
# using-declarations), korvane_unity_directives (the namespaces of its using-directives) and
# korvane_unity_tokens (every identifier it names). Declarations are the lines
# that begin at the first column, as the formatter writes them in and out of namespaces.
function(korvane_unity_scan src)
  file(READ ${src} text)
  # Semicolons and brackets would split or join CMake's list items.
  string(REPLACE ";" "@" text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" tokens "${text}")
  list(REMOVE_DUPLICATES tokens)
  string(REGEX MATCHALL "\n[A-Za-z#}][^\n]*" lines "\n${text}")
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  set(macro OFF)
  set(local "")
  set(usings "")
  set(directives "")
  set(scopes "")
  foreach(line IN LISTS lines)
    string(SUBSTRING "${line}" 1 -1 line)
    if(line MATCHES "^#[ \t]*(define|undef)")
      set(macro ON)
      break()
    elseif(line MATCHES "^namespace[ \t]*{")
      list(APPEND scopes anonymous)
    elseif(line MATCHES "^namespace[ \t]+[A-Za-z0-9_:]+[ \t]*{")
      list(APPEND scopes named)
    elseif(line MATCHES "^}[ \t]*//[ \t]*namespace")
      if(scopes)
        list(POP_BACK scopes)
      endif()
    elseif(line MATCHES "^using[ \t]+namespace[ \t]+([A-Za-z0-9_:]+)")
      set(directive ${CMAKE_MATCH_1})
      # Literal operators are all that the standard's literals namespaces hold.
      if(NOT directive MATCHES "literals$")
        list(APPEND directives ${directive})
      endif()
    elseif(line MATCHES "^using[ \t]+(${id})[ \t]*=")
      list(APPEND local ${CMAKE_MATCH_1})
    elseif(line MATCHES "^using[ \t]+(typename[ \t]+)?([A-Za-z0-9_:]*::(${id}))[ \t]*@")
      list(APPEND local ${CMAKE_MATCH_3})
      list(APPEND usings ${CMAKE_MATCH_2})
    elseif(line MATCHES "^(namespace|using|template|TEST|INSTANTIATE|TYPED_TEST|REGISTER|extern|#|})")
      continue()
    else()
      set(name "")
      if(line MATCHES "^(static[ \t]+)?(struct|class|union|enum)[ \t]+(class[ \t]+|struct[ \t]+)?(${id})")
        set(name ${CMAKE_MATCH_4})
      elseif(line MATCHES "^[^(=]*[^A-Za-z0-9_:](${id})[ \t]*([(=<{@])")
        set(name ${CMAKE_MATCH_1})
        set(next ${CMAKE_MATCH_2})
        # An upper-case name before a parenthesis is a macro's use (MATCHER, TEST_P), not a declaration.
        if(next MATCHES "^[(]$" AND name MATCHES "^[A-Z0-9_]+$")
          set(name "")
        endif()
      endif()
      if(name AND ("anonymous" IN_LIST scopes OR line MATCHES "^static[ \t]"))
        list(APPEND local ${name})
      endif()
    endif()
  endforeach()
  set(korvane_unity_macro ${macro} PARENT_SCOPE)
  set(korvane_unity_local ${local} PARENT_SCOPE)
  set(korvane_unity_usings ${usings} PARENT_SCOPE)
  set(korvane_unity_directives ${directives} PARENT_SCOPE)
  set(korvane_unity_tokens ${tokens} PARENT_SCOPE)
endfunction()

# korvane_unity_write(): in korvane_unity_sources, makes the sources in `batch` one unit (a source
# alone stays itself).
macro(korvane_unity_write)
  list(LENGTH batch count)
  if(count EQUAL 1)
    list(APPEND kept ${batch})
  else()
    set(text "// Generated by cmake/korvane.cmake; do not edit.\n")
    foreach(one IN LISTS batch)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${one})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    list(LENGTH units i)
    set(unit ${PROJECT_BINARY_DIR}/unity/${t}_${i}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}")
    list(APPEND units ${unit})
  endif()
endmacro()

# korvane_unity_sources(<target> <sources...>): replaces the target's sources with units (see above).
# Generated sources, those outside the checkout or not C++, and those with flags of their own stay as
# they are.
function(korvane_unity_sources t)
  if(NOT KORVANE_UNITY GREATER 1)
    return()
  endif()
  get_target_property(srcdir ${t} SOURCE_DIR)
  set(kept "")
  set(joined "")
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${srcdir}/${src})
    endif()
    set(own "")
    foreach(prop GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
      get_source_file_property(value ${src} TARGET_DIRECTORY ${t} ${prop})
      if(value)
        set(own ON)
      endif()
    endforeach()
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${src}" NORMALIZE inside)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${src}" NORMALIZE built)
    if(inside AND NOT built AND NOT own AND src MATCHES "\\.cpp$" AND EXISTS ${src})
      korvane_unity_scan(${src})
      if(NOT korvane_unity_macro)
        list(APPEND joined ${src})
        continue()
      endif()
    endif()
    list(APPEND kept ${src})
  endforeach()
  list(LENGTH joined count)
  if(count LESS 2)
    return()
  endif()
  set(units "")
  set(batch "")
  set(n 0)
  set(held "")
  set(directives "")
  foreach(src IN LISTS joined)
    korvane_unity_scan(${src})
    set(clash OFF)
    foreach(directive IN LISTS directives)
      if(NOT directive IN_LIST korvane_unity_directives)
        set(clash ON)
      endif()
    endforeach()
    foreach(name IN LISTS held)
      if(name IN_LIST korvane_unity_tokens)
        # The same using-declaration in both names the same thing.
        if(NOT DEFINED korvane_unity_using_${name} OR NOT korvane_unity_using_${name} IN_LIST korvane_unity_usings)
          set(clash ON)
          break()
        endif()
      endif()
    endforeach()
    if(n GREATER 0 AND (clash OR n EQUAL KORVANE_UNITY))
      korvane_unity_write()
      foreach(name IN LISTS held)
        unset(korvane_unity_using_${name})
      endforeach()
      set(held "")
      set(directives "")
      set(batch "")
      set(n 0)
    endif()
    foreach(using IN LISTS korvane_unity_usings)
      string(REGEX REPLACE ".*::" "" name "${using}")
      if(NOT name IN_LIST held)
        set(korvane_unity_using_${name} ${using})
      endif()
    endforeach()
    foreach(name IN LISTS korvane_unity_local)
      if(NOT DEFINED korvane_unity_using_${name} OR NOT korvane_unity_using_${name} IN_LIST korvane_unity_usings)
        # Declared for itself, not (only) by a using-declaration: nobody after it may name it.
        unset(korvane_unity_using_${name})
      endif()
    endforeach()
    list(APPEND held ${korvane_unity_local})
    list(REMOVE_DUPLICATES held)
    list(APPEND directives ${korvane_unity_directives})
    list(REMOVE_DUPLICATES directives)
    list(APPEND batch ${src})
    math(EXPR n "${n} + 1")
  endforeach()
  korvane_unity_write()
  # g++ takes the sources a unit includes for headers, and warns of each class there that holds a
  # type of an anonymous namespace, as it would in a header included by several sources.
  if(units)
    set_source_files_properties(${units} TARGET_DIRECTORY ${t} PROPERTIES
      COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
  endif()
  set_property(TARGET ${t} PROPERTY SOURCES ${units} ${kept})
endfunction()
