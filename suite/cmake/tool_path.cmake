# Paths of kiv tools as the suite on the target system sees them. Included both when configuring
# and by the build step that checks a path known only then (write_tool_config.cmake).
#
# hook_chain_path_form(<out-var>) sets <out-var> to the form of paths on the target system:
# "posix"; "windows"; or "windows-on-posix", a cross build for Windows on a POSIX host, whose
# programs see the host's root folder as drive Z: (as Wine shows it). HOOK_CHAIN_PATH_FORM, when
# set, says it instead (the build step has no compiler to ask).
function(hook_chain_path_form out_var)
  if(DEFINED HOOK_CHAIN_PATH_FORM)
    set(form ${HOOK_CHAIN_PATH_FORM})
  elseif(WIN32 AND NOT CMAKE_HOST_WIN32)
    set(form windows-on-posix)
  elseif(WIN32)
    set(form windows)
  else()
    set(form posix)
  endif()
  set(${out_var} ${form} PARENT_SCOPE)
endfunction()

# hook_chain_target_path(<path> <out-var>) sets <out-var> to <path> as the target system names it:
# a cross build for Windows turns an absolute host path /x/y into Z:\x\y; any other path is kept.
function(hook_chain_target_path path out_var)
  hook_chain_path_form(form)
  if(form STREQUAL "windows-on-posix" AND path MATCHES "^/")
    string(REPLACE "/" "\\" path "Z:${path}")
  endif()
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# hook_chain_host_path(<path> <out-var>) sets <out-var> to where the build host finds a target
# path, for checks when configuring; empty when the host cannot tell (another drive or a UNC path
# seen from a POSIX host).
function(hook_chain_host_path path out_var)
  hook_chain_path_form(form)
  if(form STREQUAL "windows-on-posix")
    if(path MATCHES "^[Zz]:[\\/]")
      string(SUBSTRING "${path}" 2 -1 path)
      string(REPLACE "\\" "/" path "${path}")
    elseif(NOT path MATCHES "^/")
      set(path "")
    endif()
  endif()
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# hook_chain_tool_path_problem(<path> <out-var>) sets <out-var> to what is wrong with a kiv tool path
# the suite is to drive (given in the target system's form), or to an empty string when nothing
# is. On Windows an absolute path has a drive and a separator (C:\x, C:/x) or is a UNC path
# (\\server\share\x); C:x and \x depend on the current drive or folder. The path goes verbatim into
# the agent host's settings.json, which a double quote or a control character would leave no
# longer JSON, and into the raw string literal of the suite's generated unit.
function(hook_chain_tool_path_problem path out_var)
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  hook_chain_path_form(form)
  if(form MATCHES "^windows")
    if(path MATCHES "^[A-Za-z]:[\\/]" OR path MATCHES "^[\\/][\\/][^\\/]")
      set(absolute TRUE)
    else()
      set(absolute FALSE)
    endif()
  elseif(IS_ABSOLUTE "${path}")
    set(absolute TRUE)
  else()
    set(absolute FALSE)
  endif()
  if(path STREQUAL "")
    set(problem "the kiv tool path is empty")
  elseif(NOT absolute)
    set(problem "the kiv tool path must be absolute")
  elseif(path MATCHES "[\"${first_control}-${last_control}${delete}]")
    set(problem "the kiv tool path must not hold a double quote or a control character")
  else()
    set(problem "")
  endif()
  set(${out_var} "${problem}" PARENT_SCOPE)
endfunction()
