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
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 60)
    endif()
    add_executable(${name}_test ${ARG_SOURCES})
    target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    gtest_discover_tests(${name}_test
        DISCOVERY_TIMEOUT 30
        PROPERTIES TIMEOUT ${ARG_TIMEOUT}
        EXTRA_ARGS --gtest_brief=1)
endfunction()
