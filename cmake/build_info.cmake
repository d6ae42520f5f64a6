# Writes the build facts of vorsel-agent (its -version line) into a header:
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> [-DVERSION=..] [-DBUILD_NUMBER=..] [-DBUILD_ID=..]
#         [-DDEFAULT_VERSION=..] -P build_info.cmake
# A value given (a packager's cache variable) is used as it is. Otherwise the version is DEFAULT_VERSION (the
# project's) or 1.0.0, and, when SOURCE_DIR is the top of a git checkout, the build number is its commit count
# and the build id its short commit id; without git they stay 0 and dev. The header is rewritten only when a
# value changed, so a build after an unchanged checkout recompiles nothing.

set(version "${VERSION}")
if(version STREQUAL "")
  set(version "${DEFAULT_VERSION}")
endif()
if(version STREQUAL "")
  set(version "1.0.0")
endif()
set(number "${BUILD_NUMBER}")
set(id "${BUILD_ID}")

if(number STREQUAL "" OR id STREQUAL "")
  find_program(GIT_PROGRAM git)
  set(count "")
  set(commit "")
  if(GIT_PROGRAM)
    # Only a checkout whose top is this tree: a tree unpacked inside another checkout has no history of its own.
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" here)
      if(top STREQUAL here)
        execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-list --count HEAD
                        OUTPUT_VARIABLE count RESULT_VARIABLE rc1 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --short HEAD
                        OUTPUT_VARIABLE commit RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
          set(count "")
          set(commit "")
        endif()
      endif()
    endif()
  endif()
  # What was not given: from git, else the defaults.
  foreach(fill "number;count;0" "id;commit;dev")
    list(GET fill 0 var)
    list(GET fill 1 from)
    list(GET fill 2 default)
    if("${${var}}" STREQUAL "")
      set(${var} "${${from}}")
    endif()
    if("${${var}}" STREQUAL "")
      set(${var} "${default}")
    endif()
  endforeach()
endif()

# The values become C string literals: letters, digits and . _ + - only.
foreach(pair "VORSEL_VERSION;${version}" "VORSEL_BUILD_NUMBER;${number}" "VORSEL_BUILD_ID;${id}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  if(NOT value MATCHES "^[A-Za-z0-9._+-]+$")
    message(FATAL_ERROR "${name} \"${value}\": only letters, digits and . _ + - may be used")
  endif()
endforeach()

string(CONCAT text "// Written by cmake/build_info.cmake, not to be edited.\n#pragma once\n\n"
       "#define VORSEL_AGENT_VERSION \"${version}\"\n" "#define VORSEL_BUILD_NUMBER \"${number}\"\n"
       "#define VORSEL_BUILD_ID \"${id}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
