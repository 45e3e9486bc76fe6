# clas_module(<folder> DEPS <libs...> [TEST_DEPS <libs...>])
#
# One engine folder, as korvane_module makes a folder: the static library clas_<folder> and the test
# binary clas_<folder>_test. On top of that, what every engine target needs:
# - no fused multiply-add contraction, so that thresholds compare exactly as written;
# - the include-direction check (clas/include_layers.py) before any of its sources compile;
# - for the tests, the whole engine (the process-wide state names the estimators and the heap parts
#   of the higher folders, so no folder links alone) and the reset of that state before each test.
include_guard(GLOBAL)

function(clas_module folder)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TIMING" ${ARGN})
  set(name clas_${folder})
  korvane_module(${name} DEPS ${M_DEPS} TEST_DEPS clas ${M_TEST_DEPS} TIMING ${M_TIMING})
  add_dependencies(${name} clas_include_layers)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_compile_options(${name} PRIVATE -ffp-contract=off)
  endif()
  if(TARGET ${name}_test)
    target_compile_options(${name}_test PRIVATE -ffp-contract=off)
    target_sources(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/clas/engine_test_listener.cpp)
  endif()
endfunction()
