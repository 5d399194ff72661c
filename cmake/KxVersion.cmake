# Writes the version of this build into KxVersion.h (for the programs and the Windows resources) and KxVersion.txt
# (for scripts/package and CPack): the project's version, with "+dirty" when the source tree differs from its last
# commit, so that a build of local changes never passes for the release. Run by CMake at configure time and by the
# kx_version_header target at every build (cmake -P); a file is rewritten only when its text changes, so that an
# unchanged version rebuilds nothing.
#
# In: KX_SOURCE_DIR, KX_VERSION_BASE (the project's version, e.g. 18.04.13), KX_VERSION_OUTPUT_DIR.

set(kx_suffix "")
find_program(KX_GIT_EXECUTABLE git)
if(KX_GIT_EXECUTABLE AND EXISTS "${KX_SOURCE_DIR}/.git")
  # Untracked files count too: one of them may be compiled in. Ignored ones (the build folders) do not.
  # --no-optional-locks: this runs at every build and must not fight another git for the index.
  execute_process(COMMAND "${KX_GIT_EXECUTABLE}" --no-optional-locks -C "${KX_SOURCE_DIR}" status --porcelain
                  OUTPUT_VARIABLE kx_changes RESULT_VARIABLE kx_status ERROR_QUIET)
  if(NOT kx_status EQUAL 0)
    # A tree git cannot read is not known to be the release.
    set(kx_suffix "+dirty")
  elseif(NOT kx_changes STREQUAL "")
    set(kx_suffix "+dirty")
  endif()
endif()
set(kx_version "${KX_VERSION_BASE}${kx_suffix}")

# The numeric fields of a Windows version resource: decimal, without the leading zeros of "04".
string(REPLACE "." ";" kx_fields "${KX_VERSION_BASE}")
list(APPEND kx_fields 0 0 0)
list(SUBLIST kx_fields 0 3 kx_fields)
set(kx_numbers "")
foreach(kx_field IN LISTS kx_fields)
  string(REGEX REPLACE "^0+([0-9])" "\\1" kx_field "${kx_field}")
  list(APPEND kx_numbers "${kx_field}")
endforeach()
list(JOIN kx_numbers "," kx_numbers)

set(kx_header "// Written by cmake/KxVersion.cmake at every build; do not edit.
#pragma once
#define KX_VERSION \"${kx_version}\"
#define KX_VERSION_NUMBERS ${kx_numbers},0
")
foreach(kx_pair "KxVersion.h;${kx_header}" "KxVersion.txt;${kx_version}\n")
  list(POP_FRONT kx_pair kx_name)
  set(kx_file "${KX_VERSION_OUTPUT_DIR}/${kx_name}")
  set(kx_old "")
  if(EXISTS "${kx_file}")
    file(READ "${kx_file}" kx_old)
  endif()
  if(NOT kx_old STREQUAL kx_pair)
    file(WRITE "${kx_file}" "${kx_pair}")
  endif()
endforeach()
