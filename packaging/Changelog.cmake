# Writes the Debian changelog of a build (and its gzip -9n copy, which the package holds): one entry with the
# build's version and the commit it was built from, dated by that commit, so the same tree gives the same bytes.
# The gzip copy is rewritten only when the text changes.
#
# In: KX_SOURCE_DIR, KX_VERSION_FILE (KxVersion.txt), KX_MAINTAINER, KX_GZIP, KX_OUTPUT (the changelog's path).

file(STRINGS "${KX_VERSION_FILE}" version LIMIT_COUNT 1)
set(commit "")
set(date "")
find_program(KX_GIT_EXECUTABLE git)
if(KX_GIT_EXECUTABLE AND EXISTS "${KX_SOURCE_DIR}/.git")
  execute_process(COMMAND "${KX_GIT_EXECUTABLE}" --no-optional-locks -C "${KX_SOURCE_DIR}" log -1 "--format=%H%n%cD"
                  OUTPUT_VARIABLE log OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND log MATCHES "^([0-9a-f]+)\n(.+)$")
    set(commit "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
  endif()
endif()
if(commit STREQUAL "")
  set(origin "  * Built from a source tree outside git.")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
elseif(version MATCHES "\\+dirty$")
  set(origin "  * Built from commit ${commit} with local changes.")
else()
  set(origin "  * Built from commit ${commit}.")
endif()

set(text "kxservice (${version}) unstable; urgency=medium

${origin}

 -- ${KX_MAINTAINER}  ${date}
")
set(old "")
if(EXISTS "${KX_OUTPUT}")
  file(READ "${KX_OUTPUT}" old)
endif()
if(NOT old STREQUAL text OR NOT EXISTS "${KX_OUTPUT}.gz")
  file(WRITE "${KX_OUTPUT}" "${text}")
  execute_process(COMMAND "${KX_GZIP}" -9nf "${KX_OUTPUT}" -c OUTPUT_FILE "${KX_OUTPUT}.gz" COMMAND_ERROR_IS_FATAL ANY)
endif()
