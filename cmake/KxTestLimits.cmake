# The time limit of every test, by its size: a test that hangs fails within about a minute, and ctest names it
# ("***Timeout" on its line and in the list of failed tests), where its blanket limit would let it run for many.
#
# - Tests that GoogleTest discovers (one CTest entry per case) get the limit of their label through
#   kx_discover_tests(), which the test programs of tests/ use instead of gtest_discover_tests().
# - Every other test (scripts, a whole program in one entry, the fuzz runs) gets the limit of its first label when
#   kx_limit_tests() runs at the end of its folder's CMakeLists.txt, unless it sets TIMEOUT itself: a whole program
#   in one entry sets its own, from what it takes. A label without a limit here stops the configure.
# - Inside a test program the hang watch of tests/support/TestProcess names a case that runs over
#   $KX_TEST_HANG_SECONDS (60 s) and ends the program, which is what names a hang in an entry of many cases.
#
# The limits are ten times and more what the slowest case of each label takes on 2 busy cores (under the
# sanitizers where the label runs there), so that only a hang reaches them.
set(KX_TEST_LIMIT_unit 30)     # in-process, fake clock: the slowest case about 3 s (the password hash under ASan)
set(KX_TEST_LIMIT_e2e 60)      # kxctl and kxemu on pseudo-terminals: the slowest about 3 s
set(KX_TEST_LIMIT_gui 60)      # the real windows offscreen: the slowest about 2 s
set(KX_TEST_LIMIT_package 60)  # shell checks of the release's parts: about a second
set(KX_TEST_LIMIT_fuzz 60)     # each target runs KX_FUZZ_SECONDS (4 s) on its seeds: about 5 s

# gtest_discover_tests() with the label's limit; more test properties may follow (ENVIRONMENT ...), then the
# options of gtest_discover_tests().
function(kx_discover_tests target label)
  if(NOT DEFINED KX_TEST_LIMIT_${label})
    message(FATAL_ERROR "kx_discover_tests(${target}): no time limit for the label \"${label}\"")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT ${KX_TEST_LIMIT_${label}} ${ARGN})
endfunction()

# Gives each test of the calling folder that has no TIMEOUT of its own the limit of its first label.
function(kx_limit_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(timeout)
      continue()
    endif()
    get_test_property(${test} LABELS labels)
    list(GET labels 0 label)
    if(NOT DEFINED KX_TEST_LIMIT_${label})
      message(FATAL_ERROR "test ${test}: no time limit for its label \"${label}\" (cmake/KxTestLimits.cmake)")
    endif()
    set_tests_properties(${test} PROPERTIES TIMEOUT ${KX_TEST_LIMIT_${label}})
  endforeach()
endfunction()

# The Wine groups of the end-to-end tests (tests/wine/WineGroups.txt) as "name=filter=limit" entries in `out`: the
# group's GoogleTest patterns joined by ":", minus every pattern of the "linux" lines, and its time limit.
function(kx_wine_groups out)
  set(file ${PROJECT_SOURCE_DIR}/tests/wine/WineGroups.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines)
  set(groups)
  set(linux)
  set(name "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[linux\\]$")
      set(name linux)
    elseif(line MATCHES "^\\[([a-z0-9_]+) ([0-9]+)\\]$")
      set(name ${CMAKE_MATCH_1})
      set(limit_${name} ${CMAKE_MATCH_2})
      list(APPEND groups ${name})
      set(patterns_${name})
    elseif(line STREQUAL "")
    elseif(name STREQUAL "")
      message(FATAL_ERROR "${file}: \"${line}\" before the first [group]")
    elseif(name STREQUAL "linux")
      list(APPEND linux "${line}")
    else()
      list(APPEND patterns_${name} "${line}")
    endif()
  endforeach()
  list(JOIN linux ":" negative)
  set(result)
  foreach(name IN LISTS groups)
    list(JOIN patterns_${name} ":" filter)
    if(negative)
      string(APPEND filter "-${negative}")
    endif()
    list(APPEND result "${name}=${filter}=${limit_${name}}")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
