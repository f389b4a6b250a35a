# orv_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable; every test case becomes its own CTest test, and
# GTEST_SKIP results are reported as skipped, never as passed.
if(ORV_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(orv_add_gtest)
  if(NOT ORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # The test files themselves build unoptimised with line tables only: they are most of the
  # build's time, and the code under test keeps the build's own flags. A test file is known by
  # its folder in the tree (a tests/CMakeLists.txt names its files without it) or by its name.
  foreach(_src ${T_SOURCES})
    get_filename_component(_abs ${_src} ABSOLUTE)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_abs})
    if(_rel MATCHES "(^|/)tests/|_test\\.cpp$")
      set_property(SOURCE ${_src} APPEND PROPERTY COMPILE_OPTIONS -O0 -g1)
    endif()
  endforeach()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  # g++ 12 at -O3 warns falsely on std::string concatenation (its bug 105329).
  target_compile_options(${T_NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  # Tests may use exceptions-free gtest; keep the same flags as the code under test.
  # An empty LABELS value would swallow the next property name, so only pass it when given.
  set(_labels)
  if(T_LABELS)
    set(_labels LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
               ${_labels}
               # one variable per property: a list value does not survive test discovery
               ENVIRONMENT "ORV_BUILD_DIR=${CMAKE_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "ORV_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()
