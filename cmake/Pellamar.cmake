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
endfunction()

# pellamar_test(<name> [DEPS <libs...>] [LABELS <labels...>])
# One GoogleTest executable per test folder, built from every .cpp in it.
function(pellamar_test name)
    cmake_parse_arguments(PT "" "" "DEPS;LABELS" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(${name} ${_srcs})
    target_link_libraries(${name} PRIVATE ${PT_DEPS} pellamar_test_support GTest::gtest_main GTest::gmock)
    set(_props TIMEOUT 300)
    if(PT_LABELS)
        list(APPEND _props LABELS "${PT_LABELS}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES ${_props})
endfunction()

# pellamar_bench(<name> [DEPS <libs...>])
# One Google Benchmark program per bench folder, built from every .cpp in it.
function(pellamar_bench name)
    cmake_parse_arguments(PB "" "" "DEPS" ${ARGN})
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(${name} ${_srcs})
    target_link_libraries(${name} PRIVATE ${PB_DEPS} benchmark::benchmark)
endfunction()
