# Helpers that keep each folder's CMakeLists short: one library per folder, its unit tests
# beside it, programs laid out in the staged installation tree, and fuzz targets.

# Sources of a folder's library: every .cpp except tests, fuzz targets and program mains.
function(qor_folder_sources out)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER all EXCLUDE REGEX "(_test|_fuzz|_main|_bench)\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Programs and shared libraries that belong to the installation live in stage/bin and find
# each other through $ORIGIN, so a copy of the tree runs anywhere.
function(qor_stage target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${QOR_STAGE}/bin
    LIBRARY_OUTPUT_DIRECTORY ${QOR_STAGE}/bin
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
endfunction()

# qor_library(<target> [SHARED] [OUTPUT_NAME <name>] [DEPS <targets...>])
# Builds the folder's library from its sources; does nothing while the folder has none.
function(qor_library target)
  cmake_parse_arguments(A "SHARED" "OUTPUT_NAME" "DEPS" ${ARGN})
  qor_folder_sources(srcs)
  if(NOT srcs)
    return()
  endif()
  if(A_SHARED)
    add_library(${target} SHARED ${srcs})
    qor_stage(${target})
  else()
    add_library(${target} STATIC ${srcs})
  endif()
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# qor_tests(<target> [DEPS <targets...>]): every *_test.cpp of the folder in one GoogleTest
# binary; each test case becomes a CTest test.
function(qor_tests target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    QOR_STAGE_DIR="${QOR_STAGE}" QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QOR_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/tests")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# qor_program(<target> SOURCES <files...> [DEPS <targets...>] [STAGE]): a program, laid out in
# stage/bin when STAGE is given.
function(qor_program target)
  cmake_parse_arguments(A "STAGE" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} Threads::Threads)
  if(A_STAGE)
    qor_stage(${target})
  else()
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
endfunction()

# qor_fuzz(<target> SOURCE <file> [DEPS <targets...>] [SECONDS n])
# A libFuzzer target (clang), with a short bounded run in the test suite. Seeds are read from
# the folder fuzz_seeds/<target>/ beside the source when it exists; new inputs go to the
# build tree, never to the sources.
function(qor_fuzz target)
  cmake_parse_arguments(A "" "SOURCE;SECONDS" "DEPS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 10)
  endif()
  add_executable(${target} ${A_SOURCE})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${target}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/${target})
  set(dirs ${corpus})
  if(EXISTS ${seeds})
    list(APPEND dirs ${seeds})
  endif()
  add_test(NAME ${target} COMMAND ${target} -max_total_time=${A_SECONDS} -seed=1
                                  -rss_limit_mb=4096 ${dirs})
  set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# qor_bench(<target> SOURCES <files...> [DEPS <targets...>]): a Google Benchmark program in
# build/bench. Built with everything so it cannot rot; never run by the test suite.
function(qor_bench target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_compile_definitions(${target} PRIVATE QOR_STAGE_DIR="${QOR_STAGE}")
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${target})
endfunction()
