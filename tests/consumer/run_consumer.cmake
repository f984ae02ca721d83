# Configures, builds and tests tests/consumer/project, a tool author's project that adds the suite
# for its own tool target with hook_chain_add_suite(), and checks that:
# - building the suite builds the tool first, and CTest then holds the seven cases under the
#   suite's name, all passing against that tool;
# - a tool path given through a generator expression that is not absolute, or that holds a double
#   quote, fails the build with a message naming the path; a literal one fails configuring.
#
#   cmake -DHOOK_CHAIN_SOURCE_DIR=<checkout> -DBINARY_DIR=<folder> -DGENERATOR=<generator>
#         -DMAKE_PROGRAM=<program> -DCXX_COMPILER=<compiler> -DEXE_SUFFIX=<suffix>
#         -P run_consumer.cmake
cmake_minimum_required(VERSION 3.25)

set(expected_tests
  consumer_suite.hook_chain.full_hook_chain_deliver_check_idle
  consumer_suite.hook_chain.hook_check_clears_idle_ready
  consumer_suite.hook_chain.hook_check_drains_pending_message
  consumer_suite.hook_chain.hook_check_no_messages_returns_empty
  consumer_suite.hook_chain.hook_idle_leaves_messages_for_poll
  consumer_suite.hook_chain.hook_idle_sets_idle_ready
  consumer_suite.hook_chain.session_cache_populated_on_lookup)

cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
set(tool ${BINARY_DIR}/consumer_kiv${EXE_SUFFIX})
set(config ${BINARY_DIR}/consumer_suite_tool/tool_config.cpp)
file(MAKE_DIRECTORY ${BINARY_DIR})

# run(<result var> <output var> <command>...): stdout and stderr together.
function(run rc_var out_var)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${BINARY_DIR}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# fail(<what> <output>): ends the test with what went wrong and the output of the step.
function(fail what output)
  message(FATAL_ERROR "${what}\n--- output ---\n${output}")
endfunction()

function(configure form rc_var out_var)
  run(rc out ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/project -B ${BINARY_DIR}
      -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DCMAKE_BUILD_TYPE=Debug -DHOOK_CHAIN_SOURCE_DIR=${HOOK_CHAIN_SOURCE_DIR}
      -DCONSUMER_TOOL_FORM=${form})
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

function(build_suite rc_var out_var)
  run(rc out ${CMAKE_COMMAND} --build ${BINARY_DIR} --target consumer_suite -j ${jobs})
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# expect_message(<output> <message>): CMake wraps long messages, so white space is compared loosely.
function(expect_message output message)
  string(REGEX REPLACE "[ \n]+" " " flat_output "${output}")
  string(REGEX REPLACE "[ \n]+" " " flat_message "${message}")
  string(FIND "${flat_output}" "${flat_message}" at)
  if(at EQUAL -1)
    fail("expected the message: ${message}" "${output}")
  endif()
endfunction()

# The tool author's way. The tool is removed first, so that only building the suite brings it back.
configure(target_file rc out)
if(NOT rc EQUAL 0)
  fail("configuring the consumer failed" "${out}")
endif()
file(REMOVE ${tool})
build_suite(rc out)
if(NOT rc EQUAL 0)
  fail("building consumer_suite failed" "${out}")
endif()
if(NOT EXISTS ${tool})
  fail("building consumer_suite did not build its tool first" "${out}")
endif()

run(rc out ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY_DIR} -N)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" listed "${out}")
list(TRANSFORM listed REPLACE "^Test +#[0-9]+: " "")
list(SORT listed)
if(NOT listed STREQUAL expected_tests)
  fail("CTest lists '${listed}', expected '${expected_tests}'" "${out}")
endif()
run(rc out ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY_DIR} -j 4 --output-on-failure)
if(NOT rc EQUAL 0 OR NOT out MATCHES "100% tests passed, 0 tests failed out of 7")
  fail("the consumer's suite did not pass against its tool" "${out}")
endif()

# Paths known only when building: the build of the suite fails and names the path.
foreach(form IN ITEMS file_name quoted)
  configure(${form} rc out)
  if(NOT rc EQUAL 0)
    fail("configuring the consumer with tool form ${form} failed" "${out}")
  endif()
  build_suite(rc out)
  if(rc EQUAL 0)
    fail("building consumer_suite with tool form ${form} succeeded" "${out}")
  endif()
  if(form STREQUAL "file_name")
    expect_message("${out}"
      "consumer_suite: the kiv tool path must be absolute, got 'consumer_kiv${EXE_SUFFIX}'")
  else()
    expect_message("${out}" "consumer_suite: the kiv tool path must not hold a double quote or a "
                            "control character, got '${BINARY_DIR}/say\"hi\"'")
  endif()
  if(EXISTS ${config})
    fail("a refused tool path left ${config} behind" "${out}")
  endif()
endforeach()

# A literal path is refused when configuring.
configure(relative rc out)
if(rc EQUAL 0)
  fail("configuring the consumer with a relative literal tool path succeeded" "${out}")
endif()
expect_message("${out}" "consumer_suite: the kiv tool path must be absolute, got 'bin/consumer_kiv'")

message(STATUS "consumer project: seven cases registered and passing; bad tool paths refused")
