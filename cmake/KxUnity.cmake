# Unity builds: the sources of a big target compiled in batches, each batch one compile (CMake's UNITY_BUILD).
#
# Most of the compile time of this project is not its own code but what every file takes in with its headers: the
# command-line parser, the JSON library, GoogleTest and Qt are header-only or nearly so, and each compile parses them
# and optimises and emits their inline functions once more. A batch does that once for all of its files: kxctl's
# fourteen files took 130 CPU seconds one by one with g++ and 36 as one batch. A precompiled header saves only the
# parsing (kxctl with one was slower still, the code generation being most of it).
#
# A batch is one translation unit, so the names of its files' anonymous namespaces and file-static functions meet
# there: two files with a helper of the same name do not compile together. Such a file is named in the target's
# kx_unity_build() call and compiled on its own (or its helper renamed). Whether each file includes what it uses is
# not seen in a batch; scripts/lint parses every product source on its own. -DKX_UNITY_BUILD=OFF compiles every
# file on its own, as an editor's or a debugger's session may want.
option(KX_UNITY_BUILD "Compile the big targets in batches of their sources" ON)

# kx_unity_build(<target> <batch size> [<source> ...]): the target's sources in batches of that many, except the
# sources named, which are compiled on their own. A bigger batch saves more; a smaller one recompiles less after a
# change to one of its files and leaves work for a second core.
function(kx_unity_build target batch)
  if(NOT KX_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(ARGN)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
