# Build step of hook_chain_add_suite: reads the kiv tool path once the build knows it (a path given
# through a generator expression such as $<TARGET_FILE:tool>), checks it, and only when it is sound
# writes the generated unit that fixes the tool and the limits of one suite executable.
#
#   cmake -DSUITE_TARGET=<name> -DPATH_FILE=<file holding the path> -DTIME_LIMIT=<seconds>
#         -DOUTPUT_LIMIT=<MiB> -DTEMPLATE=<tool_config.cpp.in> -DOUTPUT=<unit to write>
#         -DHOOK_CHAIN_PATH_FORM=<posix|windows|windows-on-posix> -P write_tool_config.cmake
include(${CMAKE_CURRENT_LIST_DIR}/tool_path.cmake)

file(READ "${PATH_FILE}" SUITE_TOOL)
hook_chain_target_path("${SUITE_TOOL}" SUITE_TOOL)
hook_chain_tool_path_problem("${SUITE_TOOL}" problem)
if(problem)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${SUITE_TARGET}: ${problem}, got '${SUITE_TOOL}'")
endif()
set(SUITE_TIME_LIMIT ${TIME_LIMIT})
set(SUITE_OUTPUT_LIMIT ${OUTPUT_LIMIT})
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
