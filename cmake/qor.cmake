# Helpers that keep each folder's CMakeLists short: one library per folder, its unit tests
# beside it, programs laid out in the staged installation tree, and fuzz targets.
#
# Layers: QOR_LAYERS lists the folders in dependency order, and a folder uses only the folders
# before it. Nothing puts the source root on the include path: a target sees "folder/x.h" only
# for its own folder and the libraries it links, so an include of an undeclared folder fails to
# compile, and qor_check_layers() fails the configure when a target links a library of a folder
# after its own, or production code links test support.

# The position of the current folder in QOR_LAYERS.
function(qor_folder_level out)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  list(FIND QOR_LAYERS ${folder} level)
  if(level EQUAL -1)
    message(FATAL_ERROR "Folder '${folder}' is not in the layer order QOR_LAYERS")
  endif()
  set(${out} ${level} PARENT_SCOPE)
endfunction()

# The include root that shows the current folder as "<folder>/...": a directory in the build
# tree holding one link to the folder, so the spelling "folder/x.h" stays the same everywhere.
function(qor_folder_include_root out)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  set(target_path)
  if(IS_SYMLINK ${root}/${folder})
    file(READ_SYMLINK ${root}/${folder} target_path)
  endif()
  if(NOT target_path STREQUAL CMAKE_CURRENT_SOURCE_DIR)  # missing, or left by another tree
    file(MAKE_DIRECTORY ${root})
    file(REMOVE ${root}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Records a target for qor_check_layers(): its level and its kind (library, testsupport or
# program; programs include tests, fuzz targets and benchmarks).
function(qor_register target level kind)
  set_property(TARGET ${target} PROPERTY QOR_LEVEL ${level})
  set_property(TARGET ${target} PROPERTY QOR_KIND ${kind})
  set_property(GLOBAL APPEND PROPERTY QOR_TARGETS ${target})
endfunction()

# A program, test, fuzz target or benchmark: sees its own folder and whatever it links.
function(qor_executable_layer target)
  qor_folder_level(level)
  qor_folder_include_root(root)
  target_include_directories(${target} PRIVATE ${root})
  qor_register(${target} ${level} program)
endfunction()

# Run once after every folder is added: each target links only libraries of its own folder or
# the folders before it, and only programs link test support.
function(qor_check_layers)
  get_property(targets GLOBAL PROPERTY QOR_TARGETS)
  set(errors)
  foreach(target ${targets})
    get_target_property(level ${target} QOR_LEVEL)
    get_target_property(kind ${target} QOR_KIND)
    get_target_property(type ${target} TYPE)
    set(deps)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface_deps ${target} INTERFACE_LINK_LIBRARIES)
    foreach(dep ${deps} ${interface_deps})
      if(NOT TARGET ${dep} OR dep STREQUAL target)
        continue()
      endif()
      get_target_property(dep_level ${dep} QOR_LEVEL)
      if(dep_level STREQUAL "dep_level-NOTFOUND")
        continue()
      endif()
      get_target_property(dep_kind ${dep} QOR_KIND)
      if(dep_kind STREQUAL "testsupport" AND kind STREQUAL "library")
        list(APPEND errors "library ${target} links the test support ${dep}")
      elseif(dep_level GREATER level)
        list(APPEND errors "${target} links ${dep}, which comes after it in the layer order")
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Layer order broken:\n  ${text}\nThe order is: ${QOR_LAYERS}")
  endif()
endfunction()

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
  qor_folder_level(level)
  qor_folder_include_root(root)
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
  qor_register(${target} ${level} library)
endfunction()

# qor_test_support(<target> [DEPS <targets...>]): header-only helpers of the tests in this
# folder. It ranks with the latest layer it needs, so tests of every folder from there on may
# use it; production libraries never may.
function(qor_test_support target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_library(${target} INTERFACE)
  qor_folder_include_root(root)
  target_include_directories(${target} INTERFACE ${root})
  target_link_libraries(${target} INTERFACE ${A_DEPS})
  set(level -1)
  foreach(dep ${A_DEPS})
    get_target_property(dep_level ${dep} QOR_LEVEL)
    if(dep_level GREATER level)
      set(level ${dep_level})
    endif()
  endforeach()
  qor_register(${target} ${level} testsupport)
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
  qor_executable_layer(${target})
  target_compile_definitions(${target} PRIVATE
    QOR_STAGE_DIR="${QOR_STAGE}" QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QOR_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/tests")
  # Each case is labelled with its program, so that a pass can pick whole programs (-L).
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS ${target})
endfunction()

# qor_program(<target> SOURCES <files...> [DEPS <targets...>] [STAGE]): a program, laid out in
# stage/bin when STAGE is given.
function(qor_program target)
  cmake_parse_arguments(A "STAGE" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} Threads::Threads)
  qor_executable_layer(${target})
  if(A_STAGE)
    qor_stage(${target})
  else()
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
endfunction()

# qor_fuzz(<target> SOURCE <file> [DEPS <targets...>] [SECONDS n])
# A libFuzzer target (clang) and its run under the default configuration (see qor_fuzz_run).
function(qor_fuzz target)
  cmake_parse_arguments(A "" "SOURCE;SECONDS" "DEPS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${target} ${A_SOURCE})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  qor_executable_layer(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(seconds)
  if(A_SECONDS)
    set(seconds SECONDS ${A_SECONDS})
  endif()
  qor_fuzz_run(${target} NAME ${target} ${seconds})
endfunction()

# qor_fuzz_run(<target> NAME <test> [CODE_PAGE n] [SECONDS n])
# A test run of a fuzz target with a configuration and a runtime directory of its own (with
# CODE_PAGE as the system's code page). Fuzzing pays only where the libraries are instrumented
# for coverage, so a QOR_FUZZ build fuzzes for SECONDS (10 by default), new inputs going to
# the build tree, never to the sources; any other build only replays the seeds of
# fuzz_seeds/<target>/ beside the source, as regression inputs.
function(qor_fuzz_run target)
  cmake_parse_arguments(A "" "NAME;CODE_PAGE;SECONDS" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 10)
  endif()
  set(home ${CMAKE_BINARY_DIR}/fuzz/${A_NAME}_run)
  file(MAKE_DIRECTORY ${home}/config ${home}/corpus)
  if(A_CODE_PAGE)
    file(WRITE ${home}/config/codepage "${A_CODE_PAGE}\n")
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/${target})
  if(NOT EXISTS ${seeds})
    message(FATAL_ERROR "The fuzz target ${target} has no seeds in ${seeds}")
  endif()
  if(QOR_FUZZ)
    add_test(NAME ${A_NAME} COMMAND ${target} -max_total_time=${A_SECONDS} -seed=1
                                    -rss_limit_mb=4096 ${home}/corpus ${seeds})
  else()
    add_test(NAME ${A_NAME}_seeds COMMAND ${target} -runs=0 -rss_limit_mb=4096 ${seeds})
    set(A_NAME ${A_NAME}_seeds)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz ENVIRONMENT
    "QOR_CONFIG_DIR=${home}/config;QOR_RUNTIME_DIR=${home}/runtime")
endfunction()

# qor_bench(<target> SOURCES <files...> [DEPS <targets...>]): a Google Benchmark program in
# build/bench. Built with everything so it cannot rot; never run by the test suite.
function(qor_bench target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  qor_executable_layer(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_compile_definitions(${target} PRIVATE QOR_STAGE_DIR="${QOR_STAGE}")
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${target})
endfunction()
