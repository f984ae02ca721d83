# hook_chain_tool_path_problem(<path> <out-var>) sets <out-var> to what is wrong with a kiv tool path
# the suite is to drive, or to an empty string when nothing is. The path goes verbatim into the
# agent host's settings.json, which a double quote or a control character would leave no longer
# JSON, and into the raw string literal of the suite's generated unit. Included both when
# configuring and by the build step that checks a path known only then (write_tool_config.cmake).
function(hook_chain_tool_path_problem path out_var)
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  if(path STREQUAL "")
    set(problem "the kiv tool path is empty")
  elseif(NOT IS_ABSOLUTE "${path}")
    set(problem "the kiv tool path must be absolute")
  elseif(path MATCHES "[\"${first_control}-${last_control}${delete}]")
    set(problem "the kiv tool path must not hold a double quote or a control character")
  else()
    set(problem "")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()
