# The kiv tool's path as the suite on the target system sees it.

# hook_chain_target_path(<out> <path>): <path> in the target system's form. A cross build for
# Windows on a POSIX host turns an absolute host path /x/y into Z:\x\y, where Wine (and a share
# mapped to drive Z:) finds it; any other path is taken as written.
function(hook_chain_target_path out path)
  if(WIN32 AND NOT CMAKE_HOST_WIN32 AND path MATCHES "^/")
    string(REPLACE "/" "\\" path "Z:${path}")
  elseif(WIN32 AND CMAKE_HOST_WIN32)
    string(REPLACE "/" "\\" path "${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# hook_chain_is_target_absolute(<out> <path>): whether <path> is absolute on the target system.
# On Windows that is a drive letter followed by a separator (C:\x, C:/x) or a UNC path
# (\\server\share\x); C:x and \x depend on the current drive or folder, so they are not.
function(hook_chain_is_target_absolute out path)
  if(WIN32)
    if(path MATCHES "^[A-Za-z]:[\\/]" OR path MATCHES "^[\\/][\\/][^\\/]")
      set(${out} TRUE PARENT_SCOPE)
    else()
      set(${out} FALSE PARENT_SCOPE)
    endif()
  elseif(path MATCHES "^/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# hook_chain_host_path(<out> <path>): where the build host finds a target path, for checks at
# configure time; empty when it cannot tell (a UNC path or another drive from a POSIX host).
function(hook_chain_host_path out path)
  if(WIN32 AND NOT CMAKE_HOST_WIN32)
    if(path MATCHES "^[Zz]:[\\/]")
      string(SUBSTRING "${path}" 2 -1 rest)
      string(REPLACE "\\" "/" rest "${rest}")
      set(${out} "${rest}" PARENT_SCOPE)
    else()
      set(${out} "" PARENT_SCOPE)
    endif()
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()
