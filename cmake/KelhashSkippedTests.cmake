# Lists the tests of the last ctest run that were skipped, each with its
# reason, for ctest to print after its summary (CTEST_CUSTOM_POST_TEST):
# the reasons are given once at configure time or as a test starts, and
# would otherwise have scrolled away hundreds of lines above.
#
#   cmake -DTESTING_DIR=<build>/Testing -P KelhashSkippedTests.cmake
#
# The run is read from its log, Testing/Temporary/LastTest.log (in dashboard
# mode LastTest_<date>.log), the newest. While this runs, ctest has written
# the whole log but has not yet renamed it from its .tmp name.
# A test counts as skipped when ctest found its skip pattern in the output;
# the reason is the output's "SKIPPED: why" line (kelhash_skipped_test, the
# consumer steps) or GoogleTest's message after "...: Skipped". Prints
# nothing when nothing was skipped.

cmake_minimum_required(VERSION 3.25)

file(GLOB logs "${TESTING_DIR}/Temporary/LastTest.log.tmp"
                "${TESTING_DIR}/Temporary/LastTest_*.log.tmp"
                "${TESTING_DIR}/Temporary/LastTest.log"
                "${TESTING_DIR}/Temporary/LastTest_*.log")
set(log "")
foreach(candidate IN LISTS logs)
  if(NOT log OR candidate IS_NEWER_THAN log)
    set(log "${candidate}")
  endif()
endforeach()
if(NOT log)
  return()
endif()

file(READ "${log}" text)
# One list element per line. Semicolons and brackets would change how CMake
# splits a list, so they are stood in for until the lines are printed.
string(REPLACE "\r" "" text "${text}")
string(REPLACE ";" "<kh-semicolon>" text "${text}")
string(REPLACE "[" "<kh-open>" text "${text}")
string(REPLACE "]" "<kh-close>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(skipped "")
set(name "")
set(reason "")
set(in_output OFF)
set(in_gtest_message OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    set(reason "")
    set(in_output OFF)
    set(in_gtest_message OFF)
  elseif(line STREQUAL "Output:")
    set(in_output ON)
  elseif(line STREQUAL "<end of output>")
    set(in_output OFF)
    set(in_gtest_message OFF)
  elseif(in_output)
    if(in_gtest_message)
      if(line MATCHES "^<kh-open>  SKIPPED <kh-close>")
        set(in_gtest_message OFF)
      elseif(NOT line STREQUAL "")
        string(APPEND reason "${reason_sep}${line}")
        set(reason_sep " ")
      endif()
    elseif(reason STREQUAL "")
      if(line MATCHES "^SKIPPED: (.*)$")
        set(reason "${CMAKE_MATCH_1}")
      elseif(line MATCHES ": Skipped$")
        set(in_gtest_message ON)
        set(reason_sep "")
      endif()
    endif()
  elseif(line MATCHES "^Skip regular expression found in output")
    if(reason STREQUAL "")
      set(reason "(its output gives no reason)")
    endif()
    list(APPEND skipped "  ${name}: ${reason}")
  endif()
endforeach()

if(skipped)
  list(LENGTH skipped count)
  list(JOIN skipped "\n" report)
  string(REPLACE "<kh-semicolon>" ";" report "${report}")
  string(REPLACE "<kh-open>" "[" report "${report}")
  string(REPLACE "<kh-close>" "]" report "${report}")
  # On stdout, like ctest's own summary above it.
  string(REGEX REPLACE "[.]tmp$" "" shown "${log}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo
                  "\nSkipped tests (${count}) and why (the log: ${shown}):\n${report}")
endif()
