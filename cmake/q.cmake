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

# Qt's generators (moc, uic) read only a target's own sources: they need not
# wait for the libraries the target links, so its compiles start with the
# build instead of after the drivers' library is linked.
set(CMAKE_AUTOGEN_ORIGIN_DEPENDS OFF)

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
  # The assembler g++ runs takes its memory from malloc: there the tunable
  # serves (it took half of a test source's page faults).
  list(APPEND q_launcher GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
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
# marked Q_NO_UNITY (source property) is compiled on its own too.  A batch
# holds one folder's sources: the sources of one folder must not define the
# same file-local name twice (the build fails when two of a batch do).
# Q_UNITY_BATCH sets the default n: a tree configured with a large one
# (-DQ_UNITY_BATCH=1000) compiles each folder as one unit, which shows every
# clash between a folder's sources at once.
option(Q_UNITY "Compile each library's sources in batches" ON)
# Ends q_unity's batch being filled, if any, as its next unit file.
macro(q_unity_flush)
  if(n GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/unit_${i}.cpp CONTENT "${batch}" @ONLY)
    list(APPEND units ${dir}/unit_${i}.cpp)
    math(EXPR i "${i} + 1")
    set(batch "")
    set(n 0)
  endif()
endmacro()
set(Q_UNITY_BATCH 8 CACHE STRING "Sources to a unit where q_unity names no BATCH")
function(q_unity target)
  if(NOT Q_UNITY)
    return()
  endif()
  cmake_parse_arguments(A "" "BATCH;EXCLUDE" "" ${ARGN})
  if(NOT A_BATCH)
    set(A_BATCH ${Q_UNITY_BATCH})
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
    # A batch holds the sources of one folder only: a folder's sources must
    # not define the same file-local name twice, whatever their batches.
    get_filename_component(folder ${s} DIRECTORY)
    if(NOT folder STREQUAL batch_folder)
      q_unity_flush()
    endif()
    set(batch_folder ${folder})
    file(RELATIVE_PATH rel ${dir} ${s})
    string(APPEND batch "#include \"${rel}\"\n")
    set_source_files_properties(${s} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR n "${n} + 1")
    if(n EQUAL A_BATCH)
      q_unity_flush()
    endif()
  endforeach()
  q_unity_flush()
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
# Qt keeps its per-user runtime files in XDG_RUNTIME_DIR, and a service
# started without one makes a folder of its own under /tmp: the test
# programs get a private one in the build tree, so that they leave nothing
# in /tmp.
set(q_test_runtime ${PROJECT_BINARY_DIR}/test-runtime)
file(MAKE_DIRECTORY ${q_test_runtime})
file(CHMOD ${q_test_runtime} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(Q_TEST_ENV "Q_SOURCE_DIR=${PROJECT_SOURCE_DIR};Q_BINARY_DIR=${PROJECT_BINARY_DIR};QT_QPA_PLATFORM=offscreen;\
XDG_RUNTIME_DIR=${q_test_runtime}")
# Tests that start `python3` by name (a shell command checking a file with
# Python's own modules) find Python3_EXECUTABLE first on their PATH, through
# a link in the build tree, rather than a version manager's shim: a shim is a
# shell script that starts several processes to choose the interpreter, and
# the tests start Python hundreds of times a run.  Set on every test as
# ENVIRONMENT_MODIFICATION "${Q_TEST_PATH}".
set(q_test_tools ${PROJECT_BINARY_DIR}/test-tools)
file(MAKE_DIRECTORY ${q_test_tools})
file(CREATE_LINK ${Python3_EXECUTABLE} ${q_test_tools}/python3 SYMBOLIC)
set(Q_TEST_PATH "PATH=path_list_prepend:${q_test_tools}")

# q_test_options(<target>): how test programs are compiled.  Their sources are
# large GoogleTest bodies whose optimisation costs more build time than their
# running saves; they are built unoptimised, with the preset's debug
# information (line tables in the default preset; none in the sanitizer
# presets, where it took a fifth of a cold build: their reports name
# functions, and a tree configured with -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
# gives lines too).  The libraries and programs they test are built with the
# preset's own flags.
# They carry no fuzzing coverage hooks (only what a fuzz target runs needs them).
function(q_test_options target)
  target_compile_options(${target} PRIVATE -O0 $<$<BOOL:${Q_FUZZ}>:-fno-sanitize=fuzzer-no-link>)
endfunction()

# q_test_pch(<name> [LIBS ...]) makes <name> the holder of a precompiled
# GoogleTest and standard-library header for test programs compiled with the
# flags that linking LIBS gives; q_test_use_pch(<test> <name>) lets a test
# program reuse it.  Every test source then skips parsing GoogleTest (some
# 60,000 lines, a third of a test's compile time).
# Precompiled headers serve clang only.  clang reads its header lazily, as
# declarations are needed; g++ maps and reads its whole header (70 MB for
# the standard library, 180 MB with Qt) into every compile, which on this
# kind of machine (each page fault a hypervisor call) cost more than the
# parsing it saves: measured on cold builds of the default preset, 976 CPU-s
# with the test programs' header, 774 without; with the libraries' header
# as well it took 1398 (and g++ 12, its inlining changed by the header,
# raised false -Warray-bounds warnings in six driver files).  Under clang
# the test programs' header took a cold ASan build from 950 CPU-s to 808.
# clang's header records the paths it was made from, so it is made in each
# tree, never taken from the cache, and the sources that use it are hashed
# with a stand-in for it (<header>.sum, read by ccache's
# pch_external_checksum): the compiler, the holder's flags and the headers it
# lists.  The headers' own contents are hashed with each source anyway
# (depend mode reads them from the compiler's dependency file).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(q_pch_default ON)
else()
  set(q_pch_default OFF)
endif()
option(Q_TEST_PCH "Compile test programs against a precompiled GoogleTest header" ${q_pch_default})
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
# q_pch_holder(<holder> <headers...>): <holder> precompiles <headers> for the
# targets that reuse its header (target_precompile_headers REUSE_FROM).
function(q_pch_holder name)
  target_precompile_headers(${name} PRIVATE ${ARGN})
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
${ARGN}
")
  endif()
endfunction()
function(q_test_pch name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  # Compiled as the test programs are (the header's code model must match
  # theirs: position-independent for an executable), but an object library:
  # a program would be linked against LIBS, and every test reusing its
  # header would wait for those libraries to be built.
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp CONTENT "// the test programs' precompiled header\n")
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  q_test_options(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} q_test_support GTest::gtest Threads::Threads)
  if(Q_TEST_PCH)
    q_pch_holder(${name} ${Q_TEST_PCH_HEADERS})
  endif()
endfunction()
# q_run_needs(<target> <programs...>): <target> runs these programs (those
# of them the tree has, wherever they are defined), so it is linked after
# them.  Its sources compile without waiting for them, which add_dependencies
# would make them do: a test program's compiles would wait for every source
# of the programs.
function(q_run_needs target)
  foreach(prog ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
                                                  $<$<TARGET_EXISTS:${prog}>:$<TARGET_FILE:${prog}>>)
  endforeach()
endfunction()
function(q_test_use_pch target name)
  if(Q_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ${name})
  endif()
endfunction()
if(Q_TESTS)
  q_test_pch(q_test_pch)
endif()

# q_lib_pch(<target> [HEADERS ...]) compiles a library's sources against a
# precompiled header of the standard-library headers most of them read (and
# HEADERS): the drivers' and the service's sources, compiled one to a unit,
# spent most of their time parsing those.  Under clang it took the ASan
# build of the drivers, the service and the tester's library from 606 CPU-s
# to 381 (cold).  The header is made by a holder target with the library's
# own flags, definitions and libraries (their code model and macros must
# match), as the test programs' is; call it once the library's compile
# options and libraries are set.
option(Q_LIB_PCH "Compile the larger libraries against a precompiled standard-library header" ${q_pch_default})
set(Q_LIB_PCH_HEADERS <algorithm> <atomic> <cctype> <chrono> <cinttypes> <cstdarg> <cstdio> <cstdlib> <cstring>
    <deque> <functional> <map> <memory> <mutex> <set> <string> <thread> <utility> <vector>)
function(q_lib_pch target)
  cmake_parse_arguments(A "" "" "HEADERS" ${ARGN})
  if(NOT Q_LIB_PCH)
    return()
  endif()
  set(holder ${target}_pch)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${holder}.cpp CONTENT "// ${target}'s precompiled header\n")
  add_library(${holder} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${holder}.cpp)
  foreach(p COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_LIBRARIES)
    get_target_property(v ${target} ${p})
    if(v)
      set_property(TARGET ${holder} PROPERTY ${p} "${v}")
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(type STREQUAL "SHARED_LIBRARY" OR pic)
    set_target_properties(${holder} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  q_pch_holder(${holder} ${Q_LIB_PCH_HEADERS} ${A_HEADERS})
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# Test programs are built a few test sources to a program: sources of one
# family (the stem's first word: rba_, flow_, epe_ ...) share most of their
# headers and the templates those instantiate, which a program of eight
# then compiles once (about half of a test source's compile time at four to
# a program; eight took each build's CPU down by another fifteenth).  Each
# source stays a ctest test of its own, named as its own program would be,
# that runs its program with a GoogleTest filter naming the test suites the
# source defines (TEST, TEST_F, TEST_P and TYPED_TEST suites, and the
# prefixes of its INSTANTIATE_ lines); a check per
# program (tests/support/check_test_batch.py) fails when a test of the
# program is matched by no source's filter or by two.  A source that adds a
# global test environment is a program of its own, as is every source with
# Q_TEST_BATCH off.
option(Q_TEST_BATCH "Compile test sources a few to a program" ON)
set(Q_TEST_BATCH_SIZE 8 CACHE STRING "Test sources to a program")

# q_gtest_filter(<var> <source>): the GoogleTest filter of the suites <source> defines.
function(q_gtest_filter out src)
  file(READ ${src} text)
  # A suite added to the source changes its filter: cmake runs again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  set(w "[ \t\r\n]*")
  set(id "[A-Za-z0-9_]+")
  set(filter "")
  string(REGEX MATCHALL "[^A-Za-z0-9_](TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${w}${id}" defs "${text}")
  foreach(d IN LISTS defs)
    string(REGEX REPLACE ".*\\(${w}(${id})$" "\\1" suite "${d}")
    list(APPEND filter "${suite}.*" "${suite}/*")
  endforeach()
  string(REGEX MATCHALL "[^A-Za-z0-9_]INSTANTIATE_(TYPED_)?TEST_SUITE_P\\(${w}${id}${w},${w}${id}" insts "${text}")
  foreach(i IN LISTS insts)
    string(REGEX REPLACE ".*\\(${w}(${id})${w},${w}(${id})$" "\\1/\\2" name "${i}")
    list(APPEND filter "${name}.*" "${name}/*")
  endforeach()
  list(REMOVE_DUPLICATES filter)
  list(JOIN filter ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# q_test_programs(PREFIX <p> SOURCES <files...> [APART <stems...>] [OUT <var>]
#                 [LAUNCHER <command...> LAUNCHED <stems...>])
# builds the test programs of <files> and registers a ctest test <p><stem>
# per source; the tests of the LAUNCHED sources run their program through
# the LAUNCHER command (tests/support/xsession: a window system of their own).  Sources whose stem is listed in APART (those that also run
# under ThreadSanitizer) share programs only with each other, so the tsan
# build compiles no other.  <var> gets the programs' targets; the global
# property Q_TEST_TARGET_<p><stem> names the program of a source (see
# q_test_target).  The caller sets the targets' options and libraries and
# the tests' properties.
function(q_test_programs)
  cmake_parse_arguments(A "" "PREFIX;OUT" "SOURCES;APART;LAUNCHER;LAUNCHED" ${ARGN})
  set(targets "")
  set(alone "")
  set(apart "")
  set(rest "")
  # In file-name order, whatever folders the sources sit in, so a program's
  # batch holds the same sources wherever they are kept.
  set(keyed "")
  foreach(s IN LISTS A_SOURCES)
    get_filename_component(name ${s} NAME)
    list(APPEND keyed "${name}|${s}")
  endforeach()
  list(SORT keyed)
  set(A_SOURCES "")
  foreach(k IN LISTS keyed)
    string(REGEX REPLACE "^[^|]*[|]" "" s "${k}")
    list(APPEND A_SOURCES ${s})
  endforeach()
  foreach(s IN LISTS A_SOURCES)
    get_filename_component(stem ${s} NAME_WE)
    file(READ ${s} text)
    if(NOT Q_TEST_BATCH OR text MATCHES "AddGlobalTestEnvironment")
      list(APPEND alone ${s})
    elseif(stem IN_LIST A_APART)
      list(APPEND apart ${s})
    else()
      list(APPEND rest ${s})
    endif()
  endforeach()
  # A batch: consecutive families while they fit; a family larger than a
  # batch is split into even parts of its own.
  set(batches "")
  foreach(group apart rest)
    set(fams "")
    foreach(s IN LISTS ${group})
      get_filename_component(stem ${s} NAME_WE)
      string(REGEX REPLACE "_.*" "" fam ${stem})
      if(NOT fam IN_LIST fams)
        list(APPEND fams ${fam})
        set(fam_${fam} "")
      endif()
      list(APPEND fam_${fam} ${s})
    endforeach()
    set(cur "")
    foreach(fam IN LISTS fams)
      list(LENGTH fam_${fam} nf)
      list(LENGTH cur nc)
      math(EXPR both "${nf} + ${nc}")
      if(both LESS_EQUAL Q_TEST_BATCH_SIZE)
        list(APPEND cur ${fam_${fam}})
        continue()
      endif()
      if(nc GREATER 0)
        string(REPLACE ";" "|" b "${cur}")
        list(APPEND batches "${b}")
        set(cur "")
      endif()
      if(nf LESS_EQUAL Q_TEST_BATCH_SIZE)
        set(cur ${fam_${fam}})
        continue()
      endif()
      math(EXPR parts "(${nf} + ${Q_TEST_BATCH_SIZE} - 1) / ${Q_TEST_BATCH_SIZE}")
      set(i 0)
      foreach(k RANGE 1 ${parts})
        math(EXPR end "${nf} * ${k} / ${parts}")
        set(part "")
        while(i LESS end)
          list(GET fam_${fam} ${i} s)
          list(APPEND part ${s})
          math(EXPR i "${i} + 1")
        endwhile()
        string(REPLACE ";" "|" b "${part}")
        list(APPEND batches "${b}")
      endforeach()
    endforeach()
    if(cur)
      string(REPLACE ";" "|" b "${cur}")
      list(APPEND batches "${b}")
    endif()
  endforeach()
  foreach(s IN LISTS alone)
    list(APPEND batches "${s}")
  endforeach()

  foreach(b IN LISTS batches)
    string(REPLACE "|" ";" srcs "${b}")
    list(LENGTH srcs n)
    list(GET srcs 0 first)
    get_filename_component(first ${first} NAME_WE)
    if(n EQUAL 1)
      set(exe ${A_PREFIX}${first})
      add_executable(${exe} ${srcs})
      set(launch "")
      if(first IN_LIST A_LAUNCHED)
        set(launch ${A_LAUNCHER})
      endif()
      add_test(NAME ${exe} COMMAND ${launch} $<TARGET_FILE:${exe}>)
      set_property(GLOBAL PROPERTY Q_TEST_TARGET_${exe} ${exe})
      list(APPEND targets ${exe})
      continue()
    endif()
    # The program's one source includes the others by paths relative to
    # itself, so it reads the same in every clone (and ccache serves it).
    set(exe ${A_PREFIX}batch_${first})
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/test_batches/${exe}.cpp)
    set(text "")
    set(filters "")
    set(names "")
    foreach(s IN LISTS srcs)
      get_filename_component(stem ${s} NAME_WE)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_BINARY_DIR}/test_batches ${s})
      string(APPEND text "#include \"${rel}\"\n")
      q_gtest_filter(filter ${s})
      set(launch "")
      if(stem IN_LIST A_LAUNCHED)
        set(launch ${A_LAUNCHER})
      endif()
      add_test(NAME ${A_PREFIX}${stem} COMMAND ${launch} $<TARGET_FILE:${exe}> --gtest_filter=${filter})
      set_property(GLOBAL PROPERTY Q_TEST_TARGET_${A_PREFIX}${stem} ${exe})
      list(APPEND names ${A_PREFIX}${stem})
      list(APPEND filters "${filter}")
    endforeach()
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    add_executable(${exe} ${unit})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # As in q_unity: g++ takes the included sources for headers.
      target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
    endif()
    # The sources stay listed (not compiled) so IDEs and tools see them.
    target_sources(${exe} PRIVATE ${srcs})
    set_source_files_properties(${srcs} TARGET_DIRECTORY ${exe} PROPERTIES HEADER_FILE_ONLY ON)
    # Every test of the program runs under exactly one of its sources' tests.
    add_test(NAME ${exe}_check COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/support/check_test_batch.py
                                       $<TARGET_FILE:${exe}> ${names} -- ${filters})
    set_property(GLOBAL PROPERTY Q_TEST_BATCH_CHECK_${exe} ${exe}_check)
    list(APPEND targets ${exe})
  endforeach()
  if(A_OUT)
    set(${A_OUT} ${targets} PARENT_SCOPE)
  endif()
endfunction()

# q_test_target(<var> <test>): the program that runs ctest test <test>.
function(q_test_target out name)
  get_property(t GLOBAL PROPERTY Q_TEST_TARGET_${name})
  set(${out} ${t} PARENT_SCOPE)
endfunction()

# q_test_properties(<test> LABELS <labels...> [TIMEOUT s] [ENVIRONMENT <env...>]): sets a source's
# test's labels, time-out and environment, and gives its program's check
# the same labels (so every preset that runs the test checks its program).
function(q_test_properties name)
  cmake_parse_arguments(A "" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${A_ENVIRONMENT}"
                                          ENVIRONMENT_MODIFICATION "${Q_TEST_PATH}")
  q_test_target(exe ${name})
  get_property(check GLOBAL PROPERTY Q_TEST_BATCH_CHECK_${exe})
  if(check)
    get_test_property(${check} LABELS have)
    if(NOT have)
      set(have "")
    endif()
    list(APPEND have ${A_LABELS})
    list(REMOVE_DUPLICATES have)
    set_tests_properties(${check} PROPERTIES LABELS "${have}" TIMEOUT 120 ENVIRONMENT "${A_ENVIRONMENT}"
                                              ENVIRONMENT_MODIFICATION "${Q_TEST_PATH}")
  endif()
  if("threaded" IN_LIST A_LABELS)
    add_dependencies(q_threaded ${exe})
  endif()
endfunction()

# q_tests(<library> [NESTED] [LINK <target>] [LIBS ...]) builds the GoogleTest
# programs of tests/*_test.cpp (with NESTED: of tests/ and the folders below
# it) (q_test_programs), a ctest test <library>_<stem> per source under the
# folder's label (so no two folders may hold the same file name).  The
# programs link <library>, or LINK in its place (the library's objects, for
# tests of functions the library does not export).
function(q_tests lib)
  if(NOT Q_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NESTED" "LABEL;LINK" "LIBS;THREADED" ${ARGN})
  if(NOT A_LINK)
    set(A_LINK ${lib})
  endif()
  if(NOT A_LABEL)
    file(RELATIVE_PATH A_LABEL ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(A_NESTED)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  endif()
  q_test_programs(PREFIX ${lib}_ SOURCES ${tests} APART ${A_THREADED} OUT programs)
  foreach(exe IN LISTS programs)
    q_test_options(${exe})
    q_test_use_pch(${exe} q_test_pch)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                              ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${A_LINK} ${A_LIBS} q_test_support GTest::gtest GTest::gmock GTest::gtest_main
                                         Threads::Threads)
  endforeach()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(labels ${A_LABEL})
    if(stem IN_LIST A_THREADED)
      list(APPEND labels threaded)
    endif()
    q_test_properties(${lib}_${stem} LABELS ${labels} ENVIRONMENT ${Q_TEST_ENV})
  endforeach()
endfunction()

# q_fuzzers(<library> [LINK <target>] [LIBS ...]) builds one libFuzzer program
# per fuzz/*_fuzz.cpp when the fuzz preset is active, linked with <library>
# or LINK in its place (as q_tests).
function(q_fuzzers lib)
  if(NOT Q_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "LINK" "LIBS" ${ARGN})
  if(NOT A_LINK)
    set(A_LINK ${lib})
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    add_executable(${stem} ${f})
    target_include_directories(${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${stem} PRIVATE ${A_LINK} ${A_LIBS})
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
