# pellamar_library(<name> [DEPS <libs...>])
# One static library per source folder, built from every .cpp in that folder (not below it)
# except a program's main.cpp.
function(pellamar_library name)
    cmake_parse_arguments(PL "" "" "DEPS" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${PL_DEPS})
    # A fuzz build instruments the libraries as well as the harness, so the fuzzer sees coverage
    # inside the decoders it drives; whatever links them gets the sanitizer runtimes.
    if(PELLAMAR_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
        target_link_options(${name} INTERFACE -fsanitize=address,undefined)
    endif()
endfunction()

# pellamar_test(<name> [DEPS <libs...>] [LABELS <labels...>] [TSAN_SYSTEM <tests...>] [TIMEOUT <s>]
#               [LONG_TESTS <regex> <s> ...])
# One GoogleTest executable per test folder, built from every .cpp in it. Its tests also carry the
# executable's name as a label, so `ctest -L '^db_tests$'` runs one program's tests. The tests named
# in TSAN_SYSTEM (Suite.Test) also carry the label tsan_system: the few process tests that CI runs
# under ThreadSanitizer; the target tsan_system builds their programs.
#
# CTest's time limit of each test lies above the test's own deadlines, so that a slow run fails
# with the test's own message rather than being killed before it says why: TIMEOUT (default
# 300 s) for every test of the program, and LONG_TESTS pairs of a regular expression of test names
# (Suite.Test) and the limit of those that match, for tests whose own deadlines add up to more.
# Tests of the running program (label system, and the tests named in TSAN_SYSTEM) wait for a
# start-up, answers and an orderly end, each with its own generous deadline: their limit is never
# below PELLAMAR_SYSTEM_TEST_TIMEOUT (1200 s), whatever TIMEOUT says; LONG_TESTS may raise it.
set(PELLAMAR_SYSTEM_TEST_TIMEOUT 1200)
# Raises the limit in <var> to the system tests' floor.
function(_pellamar_system_floor var)
    if(${var} LESS PELLAMAR_SYSTEM_TEST_TIMEOUT)
        set(${var} ${PELLAMAR_SYSTEM_TEST_TIMEOUT} PARENT_SCOPE)
    endif()
endfunction()
function(pellamar_test name)
    cmake_parse_arguments(PT "" "TIMEOUT" "DEPS;LABELS;TSAN_SYSTEM;LONG_TESTS" ${ARGN})
    # A limit is a whole number of seconds above 0 (CTest reads 0 as no limit at all).
    if("TIMEOUT" IN_LIST PT_KEYWORDS_MISSING_VALUES)
        message(FATAL_ERROR "pellamar_test(${name}): TIMEOUT gives no number of seconds")
    endif()
    if(NOT DEFINED PT_TIMEOUT)
        set(PT_TIMEOUT 300)
    endif()
    if(NOT PT_TIMEOUT MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "pellamar_test(${name}): TIMEOUT \"${PT_TIMEOUT}\" is not a whole number of seconds above 0")
    endif()
    if("system" IN_LIST PT_LABELS)
        _pellamar_system_floor(PT_TIMEOUT)
    endif()
    # The limit of the tests named in TSAN_SYSTEM (they also run under ThreadSanitizer).
    set(_tsan_timeout ${PT_TIMEOUT})
    _pellamar_system_floor(_tsan_timeout)
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    # DatabaseLane.cpp points the program at the database server CTest gave its test; TestMain.cpp
    # is GoogleTest's main, failing a run that the code under test ended inside a test.
    add_executable(${name} ${_srcs} ${PROJECT_SOURCE_DIR}/tests/support/DatabaseLane.cpp
        ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
    target_link_libraries(${name} PRIVATE ${PT_DEPS} pellamar_test_support GTest::gtest GTest::gmock)
    # Every test program, for the target that builds what the tests need and nothing else.
    set_property(GLOBAL APPEND PROPERTY PELLAMAR_TEST_PROGRAMS ${name})
    # The GoogleTest programs, each of which must run tests in a whole run (scripts/test).
    set_property(GLOBAL APPEND PROPERTY PELLAMAR_GTEST_PROGRAMS ${name})
    # Properties whose values are lists (the labels) do not survive gtest_discover_tests: each is
    # flattened into the property list, so a second label would be read as the next property's
    # name and the resource lock after it lost. They are set by a script that CTest runs after
    # the discovered tests are defined, over the list of those tests.
    set(_labels "${name};${PT_LABELS}")

    # Tests of the private database share its rows (profiles, logs, scenarios): each takes one of
    # the servers scripts/test starts (the "database" resource of build/<preset>/db-lanes.json, one
    # slot per server) and has it to itself while it runs; with one server they take turns.
    # Their servers are the run's narrowest resource, so their tests start first (CTest starts the
    # costliest first where it has no times of an earlier run): the tests of the running program,
    # the longest, before the other tests of the database, and the computation-only tests fill
    # the remaining jobs meanwhile instead of leaving the servers' queue to the end of the run.
    set(_extra "")
    if("database" IN_LIST PT_LABELS)
        if("system" IN_LIST PT_LABELS)
            set(_extra "RESOURCE_GROUPS database:1 COST 2000")
        else()
            set(_extra "RESOURCE_GROUPS database:1 COST 1000")
        endif()
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        TEST_LIST ${name}_TESTS
        PROPERTIES TIMEOUT ${PT_TIMEOUT})
    set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    if(PT_TSAN_SYSTEM)
        set_property(GLOBAL APPEND PROPERTY PELLAMAR_TSAN_SYSTEM_PROGRAMS ${name})
        set_property(GLOBAL APPEND PROPERTY PELLAMAR_TSAN_SYSTEM_TESTS ${PT_TSAN_SYSTEM})
        string(REPLACE "." "\\\\." _selected "${PT_TSAN_SYSTEM}")
        string(REPLACE ";" "|" _selected "${_selected}")
        file(WRITE "${_script}"
            "foreach(_test IN LISTS ${name}_TESTS)\n"
            "    if(\"\${_test}\" MATCHES \"^(${_selected})$\")\n"
            "        set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${_labels};tsan_system\"\n"
            "            TIMEOUT ${_tsan_timeout} ${_extra})\n"
            "    else()\n"
            "        set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${_labels}\" ${_extra})\n"
            "    endif()\n"
            "endforeach()\n")
    else()
        file(WRITE "${_script}"
            "foreach(_test IN LISTS ${name}_TESTS)\n"
            "    set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${_labels}\" ${_extra})\n"
            "endforeach()\n")
    endif()
    # The longer limits, by name, after the labels.
    set(_long "${PT_LONG_TESTS}")
    list(LENGTH _long _count)
    math(EXPR _odd "${_count} % 2")
    if(_odd)
        list(GET _long -1 _pattern)
        message(FATAL_ERROR "pellamar_test(${name}): LONG_TESTS pairs a pattern with its limit; \"${_pattern}\" is left without one")
    endif()
    while(_count GREATER 1)
        list(POP_FRONT _long _pattern _seconds)
        # A pattern that is no regular expression stops the configuration here (CMake says why),
        # not every later run of CTest.
        string(REGEX MATCH "${_pattern}" _probe "")
        if(NOT _seconds MATCHES "^[1-9][0-9]*$")
            message(FATAL_ERROR "pellamar_test(${name}): LONG_TESTS limit \"${_seconds}\" of \"${_pattern}\" is not a whole number of seconds above 0")
        endif()
        if("system" IN_LIST PT_LABELS)
            _pellamar_system_floor(_seconds)
        endif()
        # A test named in TSAN_SYSTEM keeps at least the system tests' limit here too.
        set(_tsan_seconds ${_seconds})
        _pellamar_system_floor(_tsan_seconds)
        if(PT_TSAN_SYSTEM)
            file(APPEND "${_script}"
                "foreach(_test IN LISTS ${name}_TESTS)\n"
                "    if(\"\${_test}\" MATCHES [=[${_pattern}]=])\n"
                "        if(\"\${_test}\" MATCHES \"^(${_selected})$\")\n"
                "            set_tests_properties(\"\${_test}\" PROPERTIES TIMEOUT ${_tsan_seconds})\n"
                "        else()\n"
                "            set_tests_properties(\"\${_test}\" PROPERTIES TIMEOUT ${_seconds})\n"
                "        endif()\n"
                "    endif()\n"
                "endforeach()\n")
        else()
            file(APPEND "${_script}"
                "foreach(_test IN LISTS ${name}_TESTS)\n"
                "    if(\"\${_test}\" MATCHES [=[${_pattern}]=])\n"
                "        set_tests_properties(\"\${_test}\" PROPERTIES TIMEOUT ${_seconds})\n"
                "    endif()\n"
                "endforeach()\n")
        endif()
        list(LENGTH _long _count)
    endwhile()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
endfunction()

# pellamar_bench(<name> [DEPS <libs...>])
# One Google Benchmark program per bench folder, built from every .cpp in it; benchmark_main
# supplies main(), so no file defines one.
function(pellamar_bench name)
    cmake_parse_arguments(PB "" "" "DEPS" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(${name} ${_srcs})
    target_link_libraries(${name} PRIVATE ${PB_DEPS} benchmark::benchmark_main)
endfunction()

# pellamar_fuzz(<name> HARNESS <file.cpp> CORPUS <dir> [DEPS <libs...>] [LABELS <labels...>])
# A fuzz harness defines LLVMFuzzerTestOneInput(data, size). Every build gets <name>_replay, which
# runs the corpus through the harness as a CTest test (so CI needs no fuzzer). With clang and
# -DPELLAMAR_FUZZ=ON it also builds <name>, the libFuzzer program, for fuzzing by hand:
#   CC=clang CXX=clang++ cmake -B build/fuzz -G Ninja -DPELLAMAR_FUZZ=ON && ninja -C build/fuzz <name>
option(PELLAMAR_FUZZ "Build the libFuzzer programs (clang only)" OFF)
function(pellamar_fuzz name)
    cmake_parse_arguments(PF "" "HARNESS;CORPUS" "DEPS;LABELS" ${ARGN})
    add_executable(${name}_replay ${PF_HARNESS} ${PROJECT_SOURCE_DIR}/tests/support/fuzz/ReplayMain.cpp)
    target_link_libraries(${name}_replay PRIVATE ${PF_DEPS})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${PF_CORPUS})
    # The replay is a test program like any other: the sanitizer builds (pellamar_tests) build it.
    set_property(GLOBAL APPEND PROPERTY PELLAMAR_TEST_PROGRAMS ${name}_replay)
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300 LABELS "fuzz;${PF_LABELS}")
    if(PELLAMAR_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_executable(${name} ${PF_HARNESS})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_libraries(${name} PRIVATE ${PF_DEPS})
    endif()
endfunction()

# pellamar_tick_optimisation(<target>)
# The physiology libraries compute every patient's 12 ms tick. Optimised builds (Release and
# RelWithDebInfo with GCC) compile them at -O3 and with link-time optimisation, so the small
# accessors and per-sub-step steps that live in other files of the model are inlined into the
# tick. None of this may change a result, since runs are compared bit for bit with a stored
# reference:
#  - -O3 and link-time optimisation reorder and inline code but keep IEEE semantics: without the
#    -ffast-math family GCC neither reassociates nor contracts float arithmetic (-std=c++20 keeps
#    -ffp-contract=off, and the baseline x86-64 target has no FMA), and SSE arithmetic has no
#    excess precision that inlining could change.
#  - -fno-math-errno only stops the math functions from setting errno, which nothing here reads;
#    sqrt becomes the correctly rounded instruction that the library's sqrt is, NaN in, NaN out.
#  - -fno-plt calls shared-library functions through the GOT rather than the procedure linkage table.
# Sanitizer, debug and fuzz builds keep their own flags. Objects compiled for link-time
# optimisation are finished when a program links, which GCC's linker plugin does for any program
# that links these libraries.
include(CheckIPOSupported)
function(pellamar_tick_optimisation target)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR PELLAMAR_FUZZ)
        return()
    endif()
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release,RelWithDebInfo>:-O3;-fno-math-errno;-fno-plt>")
    check_ipo_supported(RESULT _ipo OUTPUT _ipo_output LANGUAGES CXX)
    if(_ipo)
        set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELEASE ON
                                                   INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON)
    else()
        message(STATUS "${target}: no link-time optimisation (${_ipo_output})")
    endif()
endfunction()
