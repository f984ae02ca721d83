# The commit in the suite's version, against git's own answers:
# - `--version` of the suite built from this tree names the commit git names for it;
# - hook_chain_source_commit names a new repository's commit, marks it once a tracked file
#   changed, and names none for a folder inside another repository or outside any.
#
# cmake -DSUITE=<suite program> -DSOURCE_DIR=<this tree> -DSCRATCH=<empty folder to use>
#       -DGIT=<git> -P version_commit_test.cmake
include(${SOURCE_DIR}/cmake/source_commit.cmake)

function(expect what got wanted)
  if(NOT got STREQUAL wanted)
    message(FATAL_ERROR "${what}: got '${got}', expected '${wanted}'")
  endif()
endfunction()

function(git folder)
  execute_process(COMMAND "${GIT}" -c user.name=hook_chain -c user.email=hook_chain@invalid
    -c init.defaultBranch=main ${ARGN}
    WORKING_DIRECTORY "${folder}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} in ${folder}: ${err}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

# The suite's first line of --version, against the commit this tree is at now.
execute_process(COMMAND "${SUITE}" --version RESULT_VARIABLE status OUTPUT_VARIABLE printed)
expect("--version's status" "${status}" 0)
string(REGEX REPLACE "\r?\n.*" "" first_line "${printed}")
execute_process(COMMAND "${GIT}" rev-parse --short HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(status EQUAL 0)
  # Whether the tree had changes is taken as the build was configured, and may differ now.
  if(NOT first_line MATCHES "^hook_chain [0-9]+\\.[0-9]+\\.[0-9]+ \\(${head}(, with local changes)?\\)$")
    message(FATAL_ERROR "--version: '${first_line}' does not name the commit ${head}")
  endif()
elseif(NOT first_line MATCHES "^hook_chain [0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "--version: '${first_line}' names a commit, but git knows none here")
endif()

# git looks no higher than the scratch folder, which is inside this tree's checkout.
set(ENV{GIT_CEILING_DIRECTORIES} "${SCRATCH}")
file(REMOVE_RECURSE "${SCRATCH}")
set(repository "${SCRATCH}/repository")
file(MAKE_DIRECTORY "${repository}/nested" "${SCRATCH}/plain")
file(WRITE "${repository}/tracked.txt" "one\n")
file(WRITE "${repository}/nested/inside.txt" "inside\n")
git("${repository}" init -q)
git("${repository}" add tracked.txt nested/inside.txt)
git("${repository}" commit -q -m first)
git("${repository}" rev-parse --short HEAD)
set(first "${git_out}")

hook_chain_source_commit("${repository}" commit changed watched)
expect("a clean checkout's commit" "${commit} ${changed}" "${first} 0")
if(NOT watched MATCHES "/HEAD(;|$)")
  message(FATAL_ERROR "the files that move the commit do not hold HEAD: '${watched}'")
endif()

# A file no commit holds is no change of the tracked files; an edit of a tracked one is.
file(WRITE "${repository}/untracked.txt" "new\n")
hook_chain_source_commit("${repository}" commit changed watched)
expect("an untracked file" "${commit} ${changed}" "${first} 0")
file(WRITE "${repository}/tracked.txt" "two\n")
hook_chain_source_commit("${repository}" commit changed watched)
expect("an edited tracked file" "${commit} ${changed}" "${first} 1")

git("${repository}" commit -q -a -m second)
git("${repository}" rev-parse --short HEAD)
set(second "${git_out}")
hook_chain_source_commit("${repository}" commit changed watched)
expect("a new commit" "${commit} ${changed}" "${second} 0")

hook_chain_source_commit("${repository}/nested" commit changed watched)
expect("a folder inside another repository" "${commit}|${changed}|${watched}" "|0|")
hook_chain_source_commit("${SCRATCH}/plain" commit changed watched)
expect("a folder in no repository" "${commit}|${changed}|${watched}" "|0|")

file(REMOVE_RECURSE "${SCRATCH}")
