# hook_chain_add_suite(<name> TOOL <path> [TIME_LIMIT <seconds>] [OUTPUT_LIMIT <MiB>]
#                      [DEPENDS <targets>...] [NO_TESTS])
#
# Builds <name>, an executable of the suite that drives the kiv tool at <path>, and registers each
# of its cases as a CTest test named <name>.hook_chain.<case> (none with NO_TESTS). <path> is an
# absolute path, or a generator expression that gives one, such as $<TARGET_FILE:my_tool>:
#
#   add_subdirectory(path/to/hook_chain hook_chain)
#   hook_chain_add_suite(my_tool_conformance TOOL $<TARGET_FILE:my_tool>)
#
# A literal path is checked when configuring; one given through a generator expression is checked
# when the build first knows it, and the build of <name> fails with the path and the reason. The
# targets named in $<TARGET_FILE:...> and the like, and those given in DEPENDS, are built before
# <name>. TIME_LIMIT bounds each tool run (default KIV_RUN_TIME_LIMIT, 0 for no limit), and
# OUTPUT_LIMIT what one run may write to each of its standard output and standard error (default
# KIV_RUN_OUTPUT_LIMIT, 0 for no limit).
#
# With HOOK_CHAIN_STATIC_CXX_RUNTIME (the default), <name> links the C++ runtime in, so that it and
# its run watchers start faster; not in a sanitized build.
#
# On Windows <name> carries the project's application manifest (windows_manifest.cmake). A cross
# build without CMAKE_CROSSCOMPILING_EMULATOR builds <name> but registers no tests.
include(${CMAKE_CURRENT_LIST_DIR}/tool_path.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_manifest.cmake)

function(hook_chain_add_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NO_TESTS" "TOOL;TIME_LIMIT;OUTPUT_LIMIT"
    "DEPENDS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hook_chain_add_suite(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED ARG_TOOL)
    message(FATAL_ERROR "hook_chain_add_suite(${name}): TOOL <path> is required")
  endif()
  if(NOT DEFINED ARG_TIME_LIMIT)
    set(ARG_TIME_LIMIT ${KIV_RUN_TIME_LIMIT})
  endif()
  if(NOT ARG_TIME_LIMIT MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${name}: the time limit must be a whole number of seconds, got "
                        "'${ARG_TIME_LIMIT}'")
  endif()
  if(NOT DEFINED ARG_OUTPUT_LIMIT)
    set(ARG_OUTPUT_LIMIT ${KIV_RUN_OUTPUT_LIMIT})
  endif()
  if(NOT ARG_OUTPUT_LIMIT MATCHES "^[0-9]+$" OR ARG_OUTPUT_LIMIT GREATER 1048576)
    message(FATAL_ERROR "${name}: the output limit must be a whole number of MiB up to 1048576, "
                        "got '${ARG_OUTPUT_LIMIT}'")
  endif()

  string(GENEX_STRIP "${ARG_TOOL}" literal_part)
  if(literal_part STREQUAL ARG_TOOL)
    hook_chain_target_path("${ARG_TOOL}" target_tool)
    hook_chain_tool_path_problem("${target_tool}" problem)
    if(problem)
      message(FATAL_ERROR "${name}: ${problem}, got '${ARG_TOOL}'")
    endif()
  else()
    # The targets whose files the path names are built first.
    string(REGEX MATCHALL "\\$<TARGET_[A-Z_]+:[A-Za-z0-9_.+-]+>" named "${ARG_TOOL}")
    foreach(reference IN LISTS named)
      string(REGEX REPLACE "^\\$<TARGET_[A-Z_]+:(.*)>$" "\\1" tool_target "${reference}")
      list(APPEND ARG_DEPENDS ${tool_target})
    endforeach()
  endif()

  hook_chain_tool_unit(${name} "${ARG_TOOL}" ${ARG_TIME_LIMIT} ${ARG_OUTPUT_LIMIT} tool_unit)
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  cmake_path(GET here PARENT_PATH suite_dir)
  add_executable(${name} ${suite_dir}/main.cpp ${tool_unit})
  target_link_libraries(${name} PRIVATE hook_chain_suite)
  string(TOUPPER "CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE}" type_flags)
  if(HOOK_CHAIN_STATIC_CXX_RUNTIME AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang"
     AND NOT HOOK_CHAIN_FUZZ AND NOT "${CMAKE_CXX_FLAGS} ${${type_flags}}" MATCHES "-fsanitize")
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  hook_chain_embed_manifest(${name})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()

  if(NOT ARG_NO_TESTS)
    hook_chain_discover_tests(${name} TEST_PREFIX "${name}.")
  endif()
endfunction()

# hook_chain_discover_tests(<target> [<gtest_discover_tests options>...])
#
# Registers each case of the suite executable <target> as a CTest test, from the list <target>
# prints after each of its builds (it never starts the tool). A cross build can run <target> only
# through CMAKE_CROSSCOMPILING_EMULATOR; without one, <target> is built all the same and CTest
# gets no tests for it: run it on its own system instead.
function(hook_chain_discover_tests target)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "${target}: no CTest tests, as this cross build has no "
                   "CMAKE_CROSSCOMPILING_EMULATOR to list its cases with")
    return()
  endif()
  include(GoogleTest)
  # Under an emulator (Wine) the first start of a program can take a while.
  gtest_discover_tests(${target} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()

# hook_chain_tool_unit(<name> <tool> <time limit> <output limit> <out-var>)
#
# Sets <out-var> to the generated unit (tool_config.cpp) that fixes the kiv tool at <tool> and the
# limits of one run for the executable <name>, which the caller adds in the same directory. <tool>
# is checked as hook_chain_add_suite() says; a path given through a generator expression is checked
# by the build step that writes the unit.
function(hook_chain_tool_unit name tool time_limit output_limit out_var)
  # The path is written to a file once the build knows it; a build step checks it there and only
  # then writes the unit that compiles it in.
  hook_chain_path_form(path_form)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${name}_tool)
  if(multi_config)
    string(APPEND folder /$<CONFIG>)
  endif()
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  cmake_path(GET here PARENT_PATH suite_dir)
  file(GENERATE OUTPUT ${folder}/tool_path.txt CONTENT "${tool}")
  add_custom_command(OUTPUT ${folder}/tool_config.cpp
    COMMAND ${CMAKE_COMMAND} -DSUITE_TARGET=${name} -DPATH_FILE=${folder}/tool_path.txt
            -DTIME_LIMIT=${time_limit} -DOUTPUT_LIMIT=${output_limit}
            -DTEMPLATE=${suite_dir}/tool/tool_config.cpp.in
            -DOUTPUT=${folder}/tool_config.cpp -DHOOK_CHAIN_PATH_FORM=${path_form}
            -P ${here}/write_tool_config.cmake
    DEPENDS ${folder}/tool_path.txt ${suite_dir}/tool/tool_config.cpp.in
            ${here}/write_tool_config.cmake ${here}/tool_path.cmake
    COMMENT "Checking the kiv tool path of ${name}"
    VERBATIM)
  set(${out_var} ${folder}/tool_config.cpp PARENT_SCOPE)
endfunction()
