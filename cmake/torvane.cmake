# Helpers shared by every module's CMakeLists.txt.

# tv_library(NAME SOURCES ... [DEPS ...]): one module library. Its directory's parent chain up to the
# repository root is on the include path, so headers are included as "lib/base/error.h".
function(tv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  tv_warnings(${name})
endfunction()

function(tv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12's optimiser reports -Wrestrict false positives inside libstdc++'s own std::string
  # concatenation (char_traits copies it cannot prove disjoint) once operator+ is inlined; nothing
  # in our code is at fault. Off where it strikes: GCC before 13, in optimised builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
  endif()
endfunction()

# tv_test(NAME SOURCES ... [DEPS ...] [TIMEOUT seconds] [SHARDS n] [LABELS ...]): one GoogleTest
# binary, run by CTest as one test. TIMEOUT (300 s unless given) is there to catch a hang, not to time
# the work: a loaded machine runs a program several times slower than a quiet one, so a program's
# limit is at least ten times its time on a quiet machine (the Node-driven tests' limits follow the
# same rule). With SHARDS, CTest runs the binary as n tests (NAME_0 ... NAME_<n-1>), each with its
# share of the cases (GoogleTest's sharding), so that `ctest -j` runs them side by side; each shard
# has the TIMEOUT.
function(tv_test name)
  cmake_parse_arguments(A "" "TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  tv_warnings(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "TORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};TORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(tests)
  if(A_SHARDS)
    math(EXPR last "${A_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_${i} COMMAND ${name} --gtest_color=no)
      set_tests_properties(${name}_${i} PROPERTIES
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND tests ${name}_${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    list(APPEND tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# tv_bench(NAME SOURCES ... [DEPS ...]): one Google Benchmark program (not run by the tests).
function(tv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  tv_warnings(${name})
endfunction()
