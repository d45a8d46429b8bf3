# Shared build settings and helpers for every module.

set(TARNUVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# The linker: mold where it is installed (scripts/setup installs it). The
# sanitized test programs are large, and the default linker takes about three
# times as long to join them. TARNUVO_LINKER chooses another (empty: the default).
find_program(TARNUVO_MOLD mold)
if(TARNUVO_MOLD)
  set(tarnuvo_default_linker mold)
else()
  set(tarnuvo_default_linker "")
endif()
set(TARNUVO_LINKER "${tarnuvo_default_linker}" CACHE STRING
  "Linker passed to the compiler as -fuse-ld (mold, gold, bfd; empty: the compiler's default)")
if(TARNUVO_LINKER)
  add_link_options(-fuse-ld=${TARNUVO_LINKER})
endif()

# ccache where it is installed: paths below the source folder are hashed as
# relative ones, so worktrees and clean clones share compiled objects.
find_program(TARNUVO_CCACHE ccache)
if(TARNUVO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(tarnuvo_ccache_launcher ${CMAKE_COMMAND} -E env
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${TARNUVO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${tarnuvo_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${tarnuvo_ccache_launcher})
endif()

# __FILE__ relative to the source folder (GoogleTest's messages, unity
# batches include their sources by absolute path), so objects compiled from
# two clones are the same and the compiler cache shares them.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(TARNUVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The runtime's defaults (cmake/sanitizer_defaults.c) in every program;
  # the runtime reads them from the program itself, not from its libraries.
  add_library(tarnuvo_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.c)
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:tarnuvo_sanitizer_defaults>)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    # Line tables and function names only: enough for the sanitizers' stack
    # traces, and far less to compile and link than full debug info. Nothing
    # is optimised: -O1 costs the coroutine-heavy libraries about a third more
    # compile time, and the tests spend their time waiting on sockets,
    # processes and the disk rather than in our own code.
    add_compile_options(-O0 -g1)
    # The linked programs' line tables compressed: each sanitized test
    # program is a few hundred megabytes, and the whole tree has to fit on
    # a shared disk beside what the tests write. The sanitizers' stack
    # traces read them as they are.
    add_link_options(-Wl,--compress-debug-sections=zlib)
    # Test programs linked at a fixed address: the sanitizers' metadata
    # holds millions of pointers, which in a position-independent program
    # the loader relocates, and the pages it dirties are copied, in every
    # process before main (about half a second each; the tests start
    # thousands). Fixed, the pointers are resolved when linking and the
    # relocation table, a third of each program, is gone. The engine
    # library stays position independent, as do the release programs.
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
  endif()
endif()

# Unity builds: each module's library and test program compile their sources
# in batches, so the Asio and coroutine code they share is generated once per
# batch instead of once per file. Names in anonymous namespaces must therefore
# be unique within a target; a file that cannot share a batch sets
# SKIP_UNITY_BUILD_INCLUSION. Turn off for quicker rebuilds of a single file.
option(TARNUVO_UNITY "Compile each target's sources in batches" ON)
set(TARNUVO_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

function(tarnuvo_unity target)
  if(TARNUVO_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TARNUVO_UNITY_BATCH})
    # In a batch every source counts as an included file, so GCC reports
    # coroutine frames over anonymous-namespace types as subobject-linkage
    # faults, and inlining across files shows it Asio's recycled coroutine
    # frames as mismatched new/delete; neither holds for the program.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endfunction()
if(TARNUVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The fuzz tree (make fuzz): clang 16 with libFuzzer. Every library a fuzz
# target links is instrumented for coverage (fuzzer-no-link) and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz programs
# themselves link libFuzzer's main. Two settings make clang 16 read the
# system headers as g++ does:
# - libstdc++ 12 offers std::expected only when __cpp_concepts reads 202002,
#   which clang 16 handles but reports as 201907. The macro is raised rather
#   than building against libc++, because the targets also link C++ libraries
#   Debian builds against libstdc++ (Qt 6 for the update notice), and the
#   two standard libraries cannot share types across that boundary.
# - Asio 1.22 recognises clang's coroutines through a macro clang 16 no
#   longer sets; ASIO_HAS_CO_AWAIT says they are there.
option(TARNUVO_FUZZ "Build the libFuzzer targets (clang 16 or later) instead of the tests" OFF)
if(TARNUVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "TARNUVO_FUZZ needs clang 16 or later: configure with "
                        "-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 (make fuzz does)")
  endif()
  if(TARNUVO_SANITIZE OR TARNUVO_TSAN)
    message(FATAL_ERROR "TARNUVO_FUZZ brings its own sanitizers; leave TARNUVO_SANITIZE and TARNUVO_TSAN off")
  endif()
  add_compile_options(
    $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined>
    $<$<COMPILE_LANGUAGE:C,CXX>:-fno-sanitize-recover=undefined>
    $<$<COMPILE_LANGUAGE:C,CXX>:-fno-omit-frame-pointer>
    $<$<COMPILE_LANGUAGE:C,CXX>:-O1>
    $<$<COMPILE_LANGUAGE:C,CXX>:-g1>
    $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wno-unknown-warning-option>)
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(tarnuvo_fuzz_targets)
endif()

# Precompiled headers: one for libraries, one for tests; every target reuses
# them so the standard library and GoogleTest are parsed twice per build.
set(TARNUVO_PCH_DIR ${CMAKE_SOURCE_DIR}/cmake/pch)

add_library(tarnuvo_pch_lib STATIC ${TARNUVO_PCH_DIR}/pch_lib.cpp)
target_precompile_headers(tarnuvo_pch_lib PRIVATE ${TARNUVO_PCH_DIR}/pch_lib.hpp)
target_compile_options(tarnuvo_pch_lib PRIVATE ${TARNUVO_WARNINGS})

# Adds the precompiled header of libraries to a target.
function(tarnuvo_use_pch target)
  target_precompile_headers(${target} REUSE_FROM tarnuvo_pch_lib)
endfunction()

# tarnuvo_library(<name> SOURCES ... [DEPS ...] [PUBLIC_INCLUDE dir])
# A static library of one module with the project's warnings and PCH.
function(tarnuvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNUVO_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tarnuvo_use_pch(${name})
  tarnuvo_unity(${name})
endfunction()

# tarnuvo_build_values(<target> <PRIVATE|PUBLIC> <NAME> <value> [<NAME> <value> ...])
# Gives a test or benchmark target values of this build tree (paths of its
# data and of the programs it starts, generator expressions allowed) as the
# macros NAME. Each macro reads its value at run time from the tree's table
# (tarnuvo/testing/build_values.h), so no compiled object holds a path of the
# tree and the compiler cache shares the objects between clones.
function(tarnuvo_build_values target scope)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    target_compile_definitions(${target} ${scope} "${name}=tarnuvo_build_value(\"${target}/${name}\")")
    set_property(GLOBAL APPEND PROPERTY TARNUVO_BUILD_VALUES "${target}/${name}\t${value}")
  endwhile()
  target_link_libraries(${target} ${scope} tarnuvo_build_values)
  # Targets on a precompiled header get the declaration from it (a forced
  # include ahead of it would leave the header unused); the others here.
  get_target_property(pch_from ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT pch_from)
    target_compile_options(${target} ${scope}
      -include ${CMAKE_SOURCE_DIR}/common/test_support/include/tarnuvo/testing/build_values.h)
  endif()
endfunction()

# Qt's test library hands its users their build and source folders as macros
# (for QFINDTESTDATA, which no test here uses), which would tie every object
# of a test program to where its tree lies; call after finding Qt6 Test.
function(tarnuvo_drop_qt_test_folders)
  get_target_property(defs Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER defs EXCLUDE REGEX "^QT_TESTCASE_")
  set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${defs}")
endfunction()

# Writes the table tarnuvo_build_values() fills; called once every module
# has added its targets.
function(tarnuvo_write_build_values)
  get_property(lines GLOBAL PROPERTY TARNUVO_BUILD_VALUES)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tarnuvo_build_values.tsv CONTENT "${content}\n")
endfunction()

if(TARNUVO_TESTS)
  add_library(tarnuvo_pch_test STATIC ${TARNUVO_PCH_DIR}/pch_test.cpp)
  target_link_libraries(tarnuvo_pch_test PUBLIC GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(tarnuvo_pch_test PRIVATE ${TARNUVO_PCH_DIR}/pch_test.hpp)
  target_compile_options(tarnuvo_pch_test PRIVATE ${TARNUVO_WARNINGS})
endif()

# tarnuvo_tests(<name> LABEL <label> SOURCES ... [DEPS ...])
# One test executable per module; every GoogleTest case becomes a CTest test
# carrying the module's label, so `ctest -L <label>` runs one module alone.
function(tarnuvo_tests name)
  if(NOT TARNUVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;COST" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A parallel run starts the costliest tests first; a clean tree has no
  # measured costs yet, so long-running programs name theirs.
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TARNUVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarnuvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM tarnuvo_pch_test)
  tarnuvo_unity(${name})
  tarnuvo_build_values(${name} PRIVATE
    TARNUVO_SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    TARNUVO_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST})
endfunction()

# The UI: Qt 6 (Debian 12 ships 6.4) and ICU. Found once here so every ui/
# module shares one set of imported targets.
set(TARNUVO_SITE_HOST "tarnuvo.felsarin.com" CACHE STRING
  "Host name of the product web site (privacy, help, install and store pages, connection links)")
# A tree configured earlier keeps the placeholder host it was given then.
if(TARNUVO_SITE_HOST STREQUAL "tarnuvo.example")
  set_property(CACHE TARNUVO_SITE_HOST PROPERTY VALUE "tarnuvo.felsarin.com")
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/ui)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick)
  find_package(ICU REQUIRED COMPONENTS uc i18n)
endif()

# tarnuvo_qt_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A UI module library: tarnuvo_library plus moc for its QObject classes.
function(tarnuvo_qt_library name)
  tarnuvo_library(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
endfunction()

# tarnuvo_qt_tests(<name> LABEL <label> SOURCES ... [DEPS ...])
# A UI module's tests: tarnuvo_tests plus moc, with every test run on Qt's
# offscreen platform so no display is needed. The sources give their own
# main (they create the Qt application object).
function(tarnuvo_qt_tests name)
  if(NOT TARNUVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_compile_options(${name} PRIVATE ${TARNUVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarnuvo_test_support GTest::gtest GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM tarnuvo_pch_test)
  tarnuvo_unity(${name})
  tarnuvo_build_values(${name} PRIVATE
    TARNUVO_SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    TARNUVO_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# tarnuvo_add_fuzz_target(<name> LABEL <label> ENTRY <source> [SOURCES ...] DEPS ...
#                         [INCLUDES <folder> ...] CORPUS <folder> [MAX_LEN <bytes>]
#                         [REPLAYED_BY <test target>])
# A decoder's fuzz target. ENTRY defines LLVMFuzzerTestOneInput over the
# harness in SOURCES (INCLUDES: further header folders, relative to the
# module folder); CORPUS (relative to the module folder) is its committed
# corpus. In the fuzz tree (TARNUVO_FUZZ) this is the libFuzzer program that
# `make fuzz` runs and `make fuzz-merge` grows the corpus of. In the test
# tree the corpus is replayed through the same entry as the CTest test
# `fuzz_replay_<name>` under the module's label, unless the module's own
# test program already replays it (REPLAYED_BY names that program).
function(tarnuvo_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "LABEL;ENTRY;CORPUS;MAX_LEN;REPLAYED_BY" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(NOT ARG_LABEL OR NOT ARG_ENTRY OR NOT ARG_CORPUS)
    message(FATAL_ERROR "tarnuvo_add_fuzz_target(${name}): LABEL, ENTRY and CORPUS are required")
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "tarnuvo_add_fuzz_target(${name}): no corpus folder ${corpus}")
  endif()
  if(TARNUVO_FUZZ)
    add_executable(${name} ${ARG_ENTRY} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${TARNUVO_WARNINGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    add_dependencies(tarnuvo_fuzz_targets ${name})
    # One line per target for scripts/fuzz: name, program, corpus, longest input, label.
    set_property(GLOBAL APPEND PROPERTY TARNUVO_FUZZ_REGISTRY
      "${name}\t$<TARGET_FILE:${name}>\t${corpus}\t${ARG_MAX_LEN}\t${ARG_LABEL}")
  elseif(TARNUVO_TESTS AND NOT ARG_REPLAYED_BY)
    add_executable(${name}_replay ${ARG_ENTRY} ${ARG_SOURCES} ${TARNUVO_FUZZ_REPLAY_MAIN})
    target_compile_options(${name}_replay PRIVATE ${TARNUVO_WARNINGS})
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    target_include_directories(${name}_replay PRIVATE ${ARG_INCLUDES})
    add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay ${corpus})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
  endif()
endfunction()
set(TARNUVO_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)

# Writes the fuzz tree's list of targets (fuzz_targets.tsv); called once every
# module has added its own.
function(tarnuvo_write_fuzz_registry)
  if(NOT TARNUVO_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY TARNUVO_FUZZ_REGISTRY)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.tsv CONTENT "${content}\n")
endfunction()
