# Build helpers shared by every library directory.
#
# yarvo_library(NAME DEPS ...) builds every .cpp of the calling directory, except tests
# (*_test.cpp), benchmarks (*_bench.cpp) and main.cpp, into the library yarvo_NAME, and turns
# each *_test.cpp beside it into a test executable linked with that library.
#
# A test file may carry two marker lines near its top:
#   // test-labels: interop netns     CTest labels for every test in the file
#   // test-deps: yarvo_test_support  extra libraries to link
# A file labelled netns runs only as root: run by another user, its tests end at once with a
# message and exit status 77, which CTest counts as skipped (tests/needs_root.cpp).

set(YARVO_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(YARVO_REFERENCE_DIR ${PROJECT_SOURCE_DIR}/../shared/reference)

# Test and benchmark targets are named <directory>_<file>, so that modules of the same name in
# two libraries (proto/blob and crypto/blob) do not collide.
function(yarvo_add_test_file path)
  get_filename_component(file ${path} NAME_WE)
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(name ${dir}_${file})
  add_executable(${name} ${path})
  file(STRINGS ${path} label_line REGEX "^// test-labels:" LIMIT_COUNT 1)
  file(STRINGS ${path} deps_line REGEX "^// test-deps:" LIMIT_COUNT 1)
  string(REGEX REPLACE "^// test-labels:[ ]*" "" labels "${label_line}")
  string(REGEX REPLACE "^// test-deps:[ ]*" "" deps "${deps_line}")
  separate_arguments(labels)
  separate_arguments(deps)
  if(NOT labels)
    set(labels unit)
  endif()
  target_link_libraries(${name} PRIVATE ${ARGN} ${deps} GTest::gtest_main GTest::gmock)
  set(properties TIMEOUT 600)
  if("netns" IN_LIST labels)
    target_sources(${name} PRIVATE ${YARVO_SOURCE_DIR}/tests/needs_root.cpp)
    list(APPEND properties SKIP_RETURN_CODE 77)
  endif()
  if("e2e" IN_LIST labels OR "faults" IN_LIST labels)
    add_dependencies(${name} yarvo-daemon)
  endif()
  target_compile_definitions(${name} PRIVATE
    YARVO_SOURCE_DIR="${YARVO_SOURCE_DIR}"
    YARVO_REFERENCE_DIR="${YARVO_REFERENCE_DIR}"
    YARVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  # Labels are set by a file of our own that CTest reads after the discovered tests: passed
  # through gtest_discover_tests, a list of two labels would be split into two properties.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

function(yarvo_add_bench_file path)
  get_filename_component(file ${path} NAME_WE)
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(name ${dir}_${file})
  add_executable(${name} ${path})
  file(STRINGS ${path} deps_line REGEX "^// test-deps:" LIMIT_COUNT 1)
  string(REGEX REPLACE "^// test-deps:[ ]*" "" deps "${deps_line}")
  separate_arguments(deps)
  target_link_libraries(${name} PRIVATE ${ARGN} ${deps} benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE YARVO_SOURCE_DIR="${YARVO_SOURCE_DIR}")
endfunction()

function(yarvo_tests_and_benches)
  if(YARVO_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(t ${tests})
      yarvo_add_test_file(${t} ${ARGN})
    endforeach()
  endif()
  if(YARVO_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
    foreach(b ${benches})
      yarvo_add_bench_file(${b} ${ARGN})
    endforeach()
  endif()
endfunction()

function(yarvo_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|/main)\\.cpp$")
  if(srcs)
    add_library(yarvo_${name} STATIC ${srcs})
    target_include_directories(yarvo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(yarvo_${name} PUBLIC ${A_DEPS})
  else()
    add_library(yarvo_${name} INTERFACE)
    target_include_directories(yarvo_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(yarvo_${name} INTERFACE ${A_DEPS})
  endif()
  yarvo_tests_and_benches(yarvo_${name})
endfunction()
