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

# kx_unity_build(<target> <batch size> [<source> ...]): the target's sources in batches of that many, in their order,
# except the sources named, which are compiled on their own. A bigger batch saves more; a smaller one recompiles less
# after a change to one of its files and leaves work for a second core.
#
# The sources that include the build's version (KxVersion.h) make a batch of their own: that header is rewritten
# when the tree goes from its last commit to a changed one (cmake/KxVersion.cmake), so the first build after a
# commit recompiles them, and not the sixteen of kxctl's batch they sat in (half a minute on one core). Which
# sources those are is read at every configure, which scripts/build.sh runs before each build. A target with such
# sources has its batches made here (CMake's groups), the others by CMake (its batches); a group is a property of
# the source in its folder, not in its target, so the sources of a target made here must be its own.
function(kx_unity_build target batch)
  if(NOT KX_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(ARGN)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # The sources that CMake would batch: C++ sources that are not named above and have no flags of their own.
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(common)
  set(versioned)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
    if(NOT path MATCHES "\\.cpp$" OR NOT EXISTS "${path}")
      continue()
    endif()
    set(own OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(own)
      continue()
    endif()
    file(STRINGS "${path}" version REGEX "^#include [<\"]KxVersion\\.h[>\"]" LIMIT_COUNT 1)
    if(version)
      list(APPEND versioned "${path}")
    else()
      list(APPEND common "${path}")
    endif()
  endforeach()
  if(NOT versioned)
    return()
  endif()
  # The batches as CMake would make them, then the version's, each a group numbered as CMake numbers its batches
  # (scripts/lint knows a batch by its generated source's name, unity_<n>_cxx.cxx).
  set(group 0)
  set(count 0)
  foreach(path IN LISTS common)
    if(count EQUAL batch)
      math(EXPR group "${group} + 1")
      set(count 0)
    endif()
    set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    math(EXPR count "${count} + 1")
  endforeach()
  if(common)
    math(EXPR group "${group} + 1")
  endif()
  set_source_files_properties(${versioned} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()
