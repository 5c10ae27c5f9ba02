# Registers one CTest test per GoogleTest suite of a test binary, run as
#   cmake -DEXE=... -DNAME=... -DWORKDIR=... -DSOURCE_DIR=... -DBINARY_DIR=... -DOUT=... -P GTestSuites.cmake
# right after the binary is linked. Each suite runs in its own process
# (--gtest_filter=Suite.*): a sanitized process takes a good part of a second
# to start and to check for leaks at exit, which a test apiece paid over a
# thousand times, while a crash still takes down only its own suite and
# fails it, and gtest names each failed case in the suite's output.
execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${out}\n${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(script "")
set(count 0)
foreach(line IN LISTS lines)
  # A suite line is "Suite." or "Prefix/Suite.  # TypeParam = ..."; its
  # cases follow indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.(  #.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      continue()
    endif()
    set(test "${NAME}.${suite}")
    string(APPEND script
      "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " ENVIRONMENT [==[HARBELL_SOURCE_DIR=${SOURCE_DIR}]==]"
      " ENVIRONMENT_MODIFICATION [==[HARBELL_BINARY_DIR=set:${BINARY_DIR}]==])\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  # A binary that registers nothing would otherwise vanish from the run.
  message(FATAL_ERROR "${EXE} lists no test suites:\n${out}")
endif()
file(WRITE "${OUT}" "${script}")
