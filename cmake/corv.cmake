# Helpers shared by every module's CMakeLists.txt.

# corv_module(<name> SOURCES ... [DEPS ...])
# A static library corv_<name>; headers are included as "<name>/header.hpp".
function(corv_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(corv_${name} STATIC ${ARG_SOURCES})
    target_include_directories(corv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
    target_link_libraries(corv_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# corv_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds])
# A GoogleTest executable <name>_test registered with CTest; every test case is
# bounded by TIMEOUT (default 60 s) so a hang fails instead of stalling CI.
function(corv_test name)
    if(NOT CORV_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
    # The test peer and the test support exist only on POSIX systems (PTYs,
    # fork, tmux); a test built on them is left out elsewhere.
    if(WIN32 AND ("corv_testpeer" IN_LIST ARG_DEPS OR "corv_testsupport" IN_LIST ARG_DEPS))
        return()
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 60)
    endif()
    add_executable(${name}_test ${ARG_SOURCES})
    target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    # A cross-built test lists its cases under the emulator when ctest runs,
    # not at build time.
    set(mode POST_BUILD)
    if(CMAKE_CROSSCOMPILING)
        set(mode PRE_TEST)
    endif()
    gtest_discover_tests(${name}_test
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE ${mode}
        PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        EXTRA_ARGS --gtest_brief=1)
endfunction()

# corv_program(<name> SOURCES ... [DEPS ...])
# One of the four programs. Its command layer is the static library <name>_cmd
# (so tests can call it directly) and the executable <name> is main.cpp alone,
# which only calls run(). Every program prints the same build identity and
# knows the same pipe names, so those two modules come with each.
function(corv_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name}_cmd STATIC ${ARG_SOURCES})
    target_include_directories(${name}_cmd PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_cmd PUBLIC ${ARG_DEPS} corv_buildinfo corv_ipc corv_errors)
    add_executable(${name} main.cpp)
    target_link_libraries(${name} PRIVATE ${name}_cmd)
    if(WIN32)
        # The four programs together, apart from the test programs.
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    endif()
endfunction()
