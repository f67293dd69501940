# Shared build rules: warnings, sanitizers, and helpers that every library,
# test, fuzz target and benchmark uses.
include_guard(GLOBAL)

set(Q_WARNINGS -Wall -Wextra -Wpedantic)
if(Q_WERROR)
  list(APPEND Q_WARNINGS -Werror)
endif()
add_compile_options(${Q_WARNINGS})

if(Q_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(Q_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The libFuzzer targets are built in the sanitizer build (clang), beside its
# tests: every object carries libFuzzer's coverage hooks (which the sanitizer
# runtime answers when no fuzzer is linked), so one build serves both.
if(Q_FUZZ)
  if(NOT Q_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "Q_FUZZ needs Q_SANITIZE and clang (the asan preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# ccache, when installed, serves every preset and every clone on the machine:
# paths under the source folder are hashed relative to it (base_dir) and the
# build folder is left out of the hash (nohashdir; debug information then
# names the folder of the first build), so a fresh clone elsewhere reuses
# what another clone compiled.  Nothing compiled in names the clone's folder
# (tests read their paths at run time, see tests/support/q_test_paths.h).
# Depend mode takes the headers from the compiler's own dependency file
# instead of running the preprocessor a second time on every miss.
option(Q_CCACHE "Compile through ccache when it is installed" ON)
find_program(Q_CCACHE_PROGRAM ccache)
set(q_launcher env)
if(Q_CCACHE AND Q_CCACHE_PROGRAM)
  list(APPEND q_launcher CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1 CCACHE_PCH_EXTSUM=1
       CCACHE_MAXSIZE=6G CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
endif()
# clang allocates its memory through malloc: asked to place it on huge pages
# (where the kernel grants them on request), a compile takes a fifth less CPU
# (fewer page faults and TLB misses).  g++ takes its memory from mmap
# directly; a small preloaded library (cmake/q_thp.c, built here) asks for
# huge pages on its large mappings, with the same gain.
option(Q_THP "Ask for huge pages for the compiler's memory" ON)
if(Q_THP AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND q_launcher GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
elseif(Q_THP AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(q_thp_lib ${PROJECT_BINARY_DIR}/q_thp.so)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${q_thp_lib} ${CMAKE_CURRENT_LIST_DIR}/q_thp.c -ldl
                  RESULT_VARIABLE q_thp_rc OUTPUT_QUIET ERROR_QUIET)
  if(q_thp_rc EQUAL 0)
    list(APPEND q_launcher LD_PRELOAD=${q_thp_lib})
  endif()
endif()
if(Q_CCACHE AND Q_CCACHE_PROGRAM)
  list(APPEND q_launcher ${Q_CCACHE_PROGRAM})
endif()
list(LENGTH q_launcher n)
if(n GREATER 1)
  set(CMAKE_C_COMPILER_LAUNCHER ${q_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${q_launcher})
endif()

# lld, when installed, links every program and library: it takes a third
# less CPU than the system linker over the tree's some 180 programs and
# libraries in each build.
option(Q_LLD "Link with lld when it is installed" ON)
find_program(Q_LLD_PROGRAM ld.lld)
if(Q_LLD AND Q_LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
  # lld, too, takes less CPU with its memory on huge pages.
  set(CMAKE_C_LINKER_LAUNCHER env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  set(CMAKE_CXX_LINKER_LAUNCHER env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
if(Q_TESTS)
  find_package(GTest REQUIRED)
  enable_testing()
endif()
# Tests labelled "threaded" also run under ThreadSanitizer (tsan preset);
# q_fuzz builds every libFuzzer target (fuzz preset) and nothing else.
add_custom_target(q_threaded)
add_custom_target(q_fuzz)
if(Q_BENCH)
  find_package(benchmark REQUIRED)
endif()

# q_unity(<target> [BATCH n] [EXCLUDE regex]): compiles the target's sources from the source
# tree in batches, n files (default 8) to one translation unit, so the
# headers they share are read and compiled once per batch instead of once
# per file; sources whose path matches EXCLUDE are compiled on their own.
# The batch files name the sources by paths relative to
# themselves, so they read the same in every clone and ccache serves them to
# any clone (CMake's own unity build writes absolute paths).  A source
# marked Q_NO_UNITY (source property) is compiled on its own too.  Sources of
# one target must not define the same file-local name twice; the build
# fails when they do.
option(Q_UNITY "Compile each library's sources in batches" ON)
function(q_unity target)
  if(NOT Q_UNITY)
    return()
  endif()
  cmake_parse_arguments(A "" "BATCH;EXCLUDE" "" ${ARGN})
  if(NOT A_BATCH)
    set(A_BATCH 8)
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(batch "")
  set(n 0)
  set(i 0)
  set(units "")
  list(SORT srcs)
  foreach(s ${srcs})
    if(NOT IS_ABSOLUTE ${s})
      set(s ${srcdir}/${s})
    endif()
    get_source_file_property(skip ${s} Q_NO_UNITY)
    if(NOT s MATCHES "\\.cpp$" OR skip OR NOT s MATCHES "^${PROJECT_SOURCE_DIR}/")
      continue()
    endif()
    if(A_EXCLUDE AND s MATCHES "${A_EXCLUDE}")
      continue()
    endif()
    file(RELATIVE_PATH rel ${dir} ${s})
    string(APPEND batch "#include \"${rel}\"\n")
    set_source_files_properties(${s} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR n "${n} + 1")
    if(n EQUAL A_BATCH)
      file(CONFIGURE OUTPUT ${dir}/unit_${i}.cpp CONTENT "${batch}" @ONLY)
      list(APPEND units ${dir}/unit_${i}.cpp)
      math(EXPR i "${i} + 1")
      set(batch "")
      set(n 0)
    endif()
  endforeach()
  if(n GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/unit_${i}.cpp CONTENT "${batch}" @ONLY)
    list(APPEND units ${dir}/unit_${i}.cpp)
  endif()
  target_sources(${target} PRIVATE ${units})
  # g++ takes the batched sources for headers and warns that their types
  # with linkage hold types of a file-local namespace; in a source file that
  # is what such types are for.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# q_library(<name> [DEPS <targets...>]) builds a shared library from
# src/**/*.cpp with its public headers under include/.  EXPORT_MACRO_DEFINE
# lets the library's export macro switch to visibility("default").
function(q_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  string(TOUPPER ${name} upper)
  target_compile_definitions(${name} PRIVATE ${upper}_BUILDING=1)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  q_unity(${name})
endfunction()

# Every test program sees tests/support (q_test_paths.h) and is run with the
# two trees' paths in its environment.
add_library(q_test_support INTERFACE)
target_include_directories(q_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests/support)
set(Q_TEST_ENV "Q_SOURCE_DIR=${PROJECT_SOURCE_DIR};Q_BINARY_DIR=${PROJECT_BINARY_DIR};QT_QPA_PLATFORM=offscreen")

# q_test_options(<target>): how test programs are compiled.  Their sources are
# large GoogleTest bodies whose optimisation costs more build time than their
# running saves; they are built unoptimised with line tables (-g1, for
# sanitizer and crash reports).  The libraries and programs they test are
# built with the preset's own flags.
# They carry no fuzzing coverage hooks (only what a fuzz target runs needs them).
function(q_test_options target)
  target_compile_options(${target} PRIVATE -O0 -g1 $<$<BOOL:${Q_FUZZ}>:-fno-sanitize=fuzzer-no-link>)
endfunction()

# q_test_pch(<name> [LIBS ...]) makes <name> the holder of a precompiled
# GoogleTest and standard-library header for test programs compiled with the
# flags that linking LIBS gives; q_test_use_pch(<test> <name>) lets a test
# program reuse it.  Every test source then skips parsing GoogleTest (some
# 60,000 lines, a third of a test's compile time).
# ccache serves g++'s header to another clone of the tree (with pch_defines
# and time_macros in its sloppiness, see the launcher).  clang's header
# records the paths it was made from, so it is made in each tree, never
# taken from the cache, and the test sources that use it are hashed with a
# stand-in for it (<header>.sum, read by ccache's pch_external_checksum):
# the compiler, the holder's flags and the headers it lists.  The headers'
# own contents are hashed with each source anyway (depend mode reads them
# from the compiler's dependency file).
option(Q_TEST_PCH "Compile test programs against a precompiled GoogleTest header" ON)
# clang finds <header>.pch beside a header named by -include, as g++ finds
# <header>.gch: the path on the command line is then one ccache hashes
# relative to the tree (CMake's own form passes it behind -Xclang, whole).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
endif()
set(Q_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <csignal> <cstdint>
    <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <random>
    <set> <sstream> <string> <thread> <utility> <vector> <fcntl.h> <poll.h> <unistd.h> <sys/socket.h>
    <sys/stat.h> <sys/wait.h>)
function(q_test_pch name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  # A program like the tests (the header's code model must match theirs).
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp CONTENT "int main() { return 0; }\n")
  add_executable(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  q_test_options(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} q_test_support GTest::gtest Threads::Threads)
  if(NOT Q_TEST_PCH)
    return()
  endif()
  target_precompile_headers(${name} PRIVATE ${Q_TEST_PCH_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "")
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    set(t ${name})
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.pch.sum CONTENT
         "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}
${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}
$<TARGET_PROPERTY:${t},COMPILE_OPTIONS>
$<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>
$<TARGET_PROPERTY:${t},INTERFACE_COMPILE_DEFINITIONS>
${Q_TEST_PCH_HEADERS}
")
  endif()
endfunction()
function(q_test_use_pch target name)
  if(Q_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ${name})
  endif()
endfunction()
if(Q_TESTS)
  q_test_pch(q_test_pch)
endif()

# q_tests(<library> [LIBS ...]) builds one GoogleTest program per
# tests/*_test.cpp, registered with ctest under the folder's label.
function(q_tests lib)
  if(NOT Q_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "LABEL" "LIBS;THREADED" ${ARGN})
  if(NOT A_LABEL)
    file(RELATIVE_PATH A_LABEL ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${lib}_${stem})
    add_executable(${exe} ${t})
    q_test_options(${exe})
    q_test_use_pch(${exe} q_test_pch)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                              ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${lib} ${A_LIBS} q_test_support GTest::gtest GTest::gmock GTest::gtest_main
                                         Threads::Threads)
    add_test(NAME ${exe} COMMAND ${exe})
    set(labels ${A_LABEL})
    if(stem IN_LIST A_THREADED)
      list(APPEND labels threaded)
      add_dependencies(q_threaded ${exe})
    endif()
    set_tests_properties(${exe} PROPERTIES LABELS "${labels}" TIMEOUT 300 ENVIRONMENT "${Q_TEST_ENV}")
  endforeach()
endfunction()

# q_fuzzers(<library> [LIBS ...]) builds one libFuzzer program per
# fuzz/*_fuzz.cpp when the fuzz preset is active.
function(q_fuzzers lib)
  if(NOT Q_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    add_executable(${stem} ${f})
    target_include_directories(${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${stem} PRIVATE ${lib} ${A_LIBS})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz-targets)
    add_dependencies(q_fuzz ${stem})
  endforeach()
endfunction()

# q_bench(<name> <source> LIBS ...) builds one Google Benchmark program.
function(q_bench name src)
  if(NOT Q_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
