# Configures the source tree as a machine would whose Python lacks venv's
# ensurepip and the build module (modules of those names that fail to
# import are put first on PYTHONPATH while CMake probes the interpreters),
# then runs pip's tests there and checks what the user sees:
#   - the first reason already names both missing Debian packages,
#     python3-venv and python3-build;
#   - after ctest's summary, the skipped tests are listed again, each with
#     its reason.
# Variables: SOURCE_DIR, WORK_DIR, GENERATOR, MAKE_PROGRAM, C_COMPILER,
# CXX_COMPILER. Nothing is built: skipped tests need no build.

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
set(shadow "${WORK_DIR}/shadow")
foreach(module ensurepip build)
  file(WRITE "${shadow}/${module}/__init__.py" "raise ImportError('hidden by the test')\n")
endforeach()

set(bin "${WORK_DIR}/build")
set(args -G "${GENERATOR}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
if(MAKE_PROGRAM)
  list(APPEND args "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${shadow}"
                        ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${bin}" ${args}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}${err}")
endif()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -R "^hosts[.]pip"
                WORKING_DIRECTORY "${bin}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the skipped tests failed:\n${out}${err}")
endif()

# The list comes after the summary, one line per test, with the reason.
string(FIND "${out}" "tests passed" summary_at)
string(FIND "${out}" "\nSkipped tests (2) and why" list_at)
if(summary_at LESS 0 OR list_at LESS summary_at)
  message(FATAL_ERROR "no list of the two skipped tests after the summary:\n${out}${err}")
endif()
string(SUBSTRING "${out}" ${list_at} -1 listed)
foreach(test hosts.pip hosts.pip.sdist)
  string(REPLACE "." "[.]" re "${test}")
  if(NOT listed MATCHES "\n  ${re}: needs a Python 3 with venv[^\n]*\\(Debian: ([^)\n]*)\\)")
    message(FATAL_ERROR "${test} is not listed with its reason after the summary:\n${out}")
  endif()
  set(packages " ${CMAKE_MATCH_1} ")
  foreach(package python3-venv python3-build)
    string(FIND "${packages}" " ${package} " at)
    if(at LESS 0)
      message(FATAL_ERROR "the reason for ${test} does not name ${package}:\n${listed}")
    endif()
  endforeach()
endforeach()
message(STATUS "one reason names python3-venv and python3-build, repeated after the summary: ok")
