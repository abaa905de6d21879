# The README's C# examples as written: the commands of the first sh block of
# "## Using kelhash from C#" install the library, build the binding and the
# first csharp block's program in a scratch directory, run from the source
# tree as a reader runs them from the clone's root, which they must leave as
# it was; the program then hashes a golden file and fails on a missing one;
# the second csharp block's program hashes the golden file by ranges and
# fails on a missing one.
#
# cmake -DSOURCE_DIR=... -DLIB_DIR=... -DWORK_DIR=... -DMCS=... -DMONO=...
#       -P readme_example.cmake
# LIB_DIR holds the built library (libkelhash.so.1): it is the build tree,
# and stands for the README's build/default; its install into
# WORK_DIR/prefix stands for /opt/kelhash.

include("${SOURCE_DIR}/cmake/KelhashReadme.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/scratch")
set(scratch "${WORK_DIR}/scratch")
set(prefix "${WORK_DIR}/prefix")
if(NOT EXISTS "${LIB_DIR}/cmake_install.cmake" OR NOT EXISTS "${LIB_DIR}/CMakeCache.txt")
  message(FATAL_ERROR "${LIB_DIR}, the directory of the library, is not the build tree to install")
endif()
file(STRINGS "${LIB_DIR}/CMakeCache.txt" libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
string(REGEX REPLACE "^[^=]*=" "" libdir "${libdir}")
set(prefix_lib "${prefix}/${libdir}")

kelhash_readme_block(code "${SOURCE_DIR}/bindings/dotnet/README.md" "Using kelhash from C#" "csharp")
kelhash_readme_block(commands "${SOURCE_DIR}/bindings/dotnet/README.md" "Using kelhash from C#" "sh")
file(WRITE "${scratch}/app.cs" "${code}")

# The scratch directory and the prefix are this test's own, the build tree
# is this build, the tools are where CMake found them.
string(FIND "${commands}" "\ncd /tmp/kelhash-cs\n" at)
if(at LESS 0)
  message(FATAL_ERROR "the README's C# commands do not change to /tmp/kelhash-cs:\n${commands}")
endif()
# build/default first: the scratch directory may lie inside build/default.
string(REPLACE "build/default" "${LIB_DIR}" commands "${commands}")
string(REPLACE "/tmp/kelhash-cs" "${scratch}" commands "${commands}")
string(REPLACE "/opt/kelhash/lib" "${prefix_lib}" commands "${commands}")
string(REPLACE "/opt/kelhash" "${prefix}" commands "${commands}")
string(REGEX REPLACE "(^|\n)cmake " "\\1\"${CMAKE_COMMAND}\" " commands "${commands}")
string(REGEX REPLACE "(^|\n)mcs " "\\1\"${MCS}\" " commands "${commands}")
string(REGEX REPLACE "(=[^ \n]+ )mono " "\\1\"${MONO}\" " commands "${commands}")
file(WRITE "${WORK_DIR}/build.sh" "set -e\n${commands}")
set(strays "")
foreach(f KelhashSharp.dll KelhashSharp.dll.config app.cs app.exe)
  if(NOT EXISTS "${SOURCE_DIR}/${f}")
    list(APPEND strays "${SOURCE_DIR}/${f}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH sh "${WORK_DIR}/build.sh"
                WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C# commands failed (${rc}):\n${commands}\n${out}${err}")
endif()
foreach(f IN LISTS strays)
  if(EXISTS "${f}")
    message(FATAL_ERROR "the README's C# commands left ${f} in the source tree")
  endif()
endforeach()
# The install line's output comes first.
while(out MATCHES "^-- [^\n]*\n")
  string(REGEX REPLACE "^-- [^\n]*\n" "" out "${out}")
endwhile()
if(NOT out MATCHES "^opensubtitles: [0-9a-f]+\nshooter: [0-9a-f;]+\nmd5: [0-9A-F]+\nstable hash of movie.avi: 1654360774\n$")
  message(FATAL_ERROR "the README's C# example printed:\n${out}${err}")
endif()
message(STATUS "README C# commands: ok\n${out}")

# The golden values of one file, and a failure.
file(STRINGS "${SOURCE_DIR}/tests/golden/files.tsv" row REGEX "^200003[.]bin\t")
string(REPLACE "\t" ";" row "${row}")
list(GET row 2 opensubtitles)
list(GET row 3 shooter)
list(GET row 4 md5)
set(file "${SOURCE_DIR}/tests/golden/files/200003.bin")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix_lib}"
                        "${MONO}" app.exe "${file}"
                WORKING_DIRECTORY "${scratch}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
set(expected "opensubtitles: ${opensubtitles}\nshooter: ${shooter}\nmd5: ${md5}\nstable hash of movie.avi: 1654360774\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "app.exe on 200003.bin (${rc}) printed:\n${out}${err}\nexpected:\n${expected}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix_lib}"
                        "${MONO}" app.exe missing.mkv
                WORKING_DIRECTORY "${scratch}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err STREQUAL "missing.mkv: cannot open file (IoError)\n")
  message(FATAL_ERROR "app.exe on a missing file (${rc}) printed:\n${out}${err}")
endif()
message(STATUS "README C# example on a golden file and a missing one: ok")

# The second csharp block of the section: the program that reads by ranges.
kelhash_readme_block(ranges "${SOURCE_DIR}/bindings/dotnet/README.md" "Using kelhash from C#" "csharp" 2)
file(WRITE "${scratch}/ranges.cs" "${ranges}")
execute_process(COMMAND "${MCS}" -r:KelhashSharp.dll -out:ranges.exe ranges.cs
                WORKING_DIRECTORY "${scratch}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's second C# example does not compile (${rc}):\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix_lib}"
                        "${MONO}" ranges.exe "${file}"
                WORKING_DIRECTORY "${scratch}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
set(expected "opensubtitles: ${opensubtitles}\nshooter: ${shooter}\nmd5: ${md5}\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "ranges.exe on 200003.bin (${rc}) printed:\n${out}${err}\nexpected:\n${expected}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix_lib}"
                        "${MONO}" ranges.exe missing.mkv
                WORKING_DIRECTORY "${scratch}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out STREQUAL ""
   OR NOT err STREQUAL "missing.mkv: cannot open file (FileNotFoundException)\n")
  message(FATAL_ERROR "ranges.exe on a missing file (${rc}) printed:\n${out}${err}")
endif()
message(STATUS "README C# example by ranges on a golden file and a missing one: ok")
