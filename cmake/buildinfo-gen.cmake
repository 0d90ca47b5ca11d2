# Records the source revision, its commit time (RFC 3339, UTC) and whether the
# working tree had changes, as C++ constants. Run at every build:
#   cmake -DSRC=<source tree> -DOUT=<file.cpp> -P buildinfo-gen.cmake
# The file is rewritten only when a value changed, so unchanged builds relink nothing.

set(revision "")
set(commit_time "")
set(modified "")

find_program(GIT git)
if(GIT)
    execute_process(COMMAND ${GIT} -C ${SRC} rev-parse HEAD
        OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
        execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                ${GIT} -C ${SRC} show -s --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd HEAD
            OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain
            OUTPUT_VARIABLE status RESULT_VARIABLE rc ERROR_QUIET)
        if(rc EQUAL 0)
            if(status STREQUAL "")
                set(modified "false")
            else()
                set(modified "true")
            endif()
        endif()
    else()
        set(revision "")
    endif()
endif()

set(content "// Generated at build time from the source tree's git state.
namespace corv::buildinfo::recorded {
extern const char* const kRevision;
extern const char* const kCommitTime;
extern const char* const kModified;
const char* const kRevision = \"${revision}\";
const char* const kCommitTime = \"${commit_time}\";
const char* const kModified = \"${modified}\";
}  // namespace corv::buildinfo::recorded
")

set(old "")
if(EXISTS ${OUT})
    file(READ ${OUT} old)
endif()
if(NOT old STREQUAL content)
    file(WRITE ${OUT} "${content}")
endif()
