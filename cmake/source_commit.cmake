# hook_chain_source_commit(<source dir> <commit var> <changed var> <watched var>)
#
# The commit a source tree was checked out at, as git names it in short ("7a75f68"), and whether
# its tracked files differed from that commit ("1" or "0"). <commit var> is empty when the tree is
# not the top of a git checkout of its own (a copy without .git, a folder inside another project's
# repository, a checkout that git refuses to read), or when git is not installed. <watched var>
# lists the files whose change moves the commit (git's HEAD, the branch it points at, the packed
# refs), those that exist, for CMAKE_CONFIGURE_DEPENDS.
#
# Also a script: cmake -DSOURCE_DIR=<dir> -P source_commit.cmake prints "<commit> <changed>".
function(hook_chain_source_commit source_dir commit_var changed_var watched_var)
  set(${commit_var} "" PARENT_SCOPE)
  set(${changed_var} 0 PARENT_SCOPE)
  set(${watched_var} "" PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    return()
  endif()
  # git answers from the nearest repository above a folder: one that is not this tree's own
  # names another project's commit.
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
    WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE status OUTPUT_VARIABLE top
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    return()
  endif()
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${source_dir}" source)
  if(NOT top STREQUAL source)
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short HEAD
    WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE status OUTPUT_VARIABLE commit
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" status --porcelain --untracked-files=no
    WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE status OUTPUT_VARIABLE changes
    ERROR_QUIET)
  set(changed 0)
  if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
    set(changed 1)
  endif()
  # The files a commit or a checkout rewrites: HEAD, the branch HEAD names, and the packed refs,
  # where a branch may stand instead. In a worktree they lie in different folders.
  set(watched "")
  execute_process(COMMAND "${GIT_EXECUTABLE}" symbolic-ref -q HEAD
    WORKING_DIRECTORY "${source_dir}" OUTPUT_VARIABLE branch ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(name HEAD ${branch} packed-refs)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path "${name}"
      WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE status OUTPUT_VARIABLE path
      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0)
      cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${source_dir}" NORMALIZE)
      if(EXISTS "${path}")
        list(APPEND watched "${path}")
      endif()
    endif()
  endforeach()
  set(${commit_var} "${commit}" PARENT_SCOPE)
  set(${changed_var} ${changed} PARENT_SCOPE)
  set(${watched_var} "${watched}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  hook_chain_source_commit("${SOURCE_DIR}" commit changed watched)
  message("${commit} ${changed}")
endif()
