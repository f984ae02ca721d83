#!/usr/bin/env bash
# scripts/suite judges the tool its call names: a call with KIV_TOOL (here a relative path to the
# faulty tool, failing every hook-check) and then a plain call in the same build folder, which must
# judge the bundled reference tool again, whatever the folder's cache held. After each call the
# folder's bench/prepare_homes lays out homes whose settings.json names that same tool.
#
# A call that finds the folder built from the same commit of a clean checkout, for the same tool
# and limits, runs it without CMake; a change of tool, limits, commit or a change not committed
# builds again. The sources are a copy of this checkout committed to a repository of its own, so
# that the copy is clean and can be changed.
#   suite_script_test.sh <faulty tool> <scratch folder>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
faulty=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/sources" "$scratch/bin"
export HOOK_CHAIN_BUILD_DIR=$scratch/build
unset KIV_TOOL KIV_FAULT KIV_RUN_TIME_LIMIT KIV_RUN_OUTPUT_LIMIT
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The checkout as it stands, changes not committed included, committed afresh.
sources=$scratch/sources
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$sources"
git -C "$sources" init -q
commit() {
  git -C "$sources" add -A &&
    git -C "$sources" -c user.name=test -c user.email=test@localhost commit -qm "$1" ||
    fail "cannot commit $1 in $sources"
}
commit "the checkout under test"

# Every call of cmake is written down before it is made.
calls=$scratch/cmake-calls
real_cmake=$(command -v cmake)
printf '#!/bin/sh\necho "cmake $*" >>"%s"\nexec "%s" "$@"\n' "$calls" "$real_cmake" \
  >"$scratch/bin/cmake"
chmod +x "$scratch/bin/cmake"
export PATH=$scratch/bin:$PATH

# suite <name> [VAR=value...]: runs the copy's scripts/suite from the faulty tool's folder, with
# those variables, into $scratch/<name>.txt, and sets `status` and `built` (whether it ran cmake).
suite() {
  local name=$1
  shift
  : >"$calls"
  (cd "$(dirname "$faulty")" && env "$@" "$sources/scripts/suite") >"$scratch/$name.txt" 2>&1
  status=$?
  built=no
  [[ -s $calls ]] && built=yes
}

# expect <output file> <status> <expected status> <tool path> <passing case> [<failing case>]
expect() {
  local output=$1 status=$2 expected=$3 tool=$4 passing=$5 failing=${6:-}
  [[ $status == "$expected" ]] || fail "$output: exit status $status, expected $expected"
  grep -q "^hook_chain [0-9][0-9.]*.*: kiv tool $tool, " "$output" ||
    fail "$output: the run does not name $tool"
  grep -q "^\[       OK \] hook_chain\.$passing " "$output" || fail "$output: $passing did not pass"
  if [[ -n $failing ]]; then
    grep -q "^\[  FAILED  \] hook_chain\.$failing " "$output" ||
      fail "$output: $failing did not fail"
  elif grep -q '^\[  FAILED  \]' "$output"; then
    fail "$output: a case failed"
  fi
}

# expect_built <name> <yes or no>: whether the call <name> ran cmake.
expect_built() {
  [[ $built == "$2" ]] || fail "$1: cmake ran: $built, expected $2"
}

# expect_homes <tool> <name>: the build folder's prepare_homes lays out the cases' homes, with a
# settings.json naming <tool> as the cases write it.
expect_homes() {
  local tool=$1 homes=$scratch/homes-$2
  if ! "$HOOK_CHAIN_BUILD_DIR/bench/prepare_homes" "$homes"; then
    fail "prepare_homes failed for $tool"
    return
  fi
  local expected="{\"env\":{\"KIV\":\"$tool\",\"LIVE\":\"$tool live\"},\"hooks\":{}}"
  local settings
  settings=$(cat "$homes/full_hook_chain_deliver_check_idle/.claude/settings.json")
  [[ $settings == "$expected" ]] || fail "prepare_homes wrote $settings, expected $expected"
}

reference=$HOOK_CHAIN_BUILD_DIR/kiv/kiv
as_faulty=(KIV_TOOL="$(basename "$faulty")" KIV_FAULT=hook-check:exit3)

suite faulty "${as_faulty[@]}"
expect "$scratch/faulty.txt" "$status" 101 "$faulty" hook_idle_sets_idle_ready \
  hook_check_no_messages_returns_empty
expect_built faulty yes
expect_homes "$faulty" faulty

# The same call again: the stamped build runs as it is.
suite faulty-again "${as_faulty[@]}"
expect "$scratch/faulty-again.txt" "$status" 101 "$faulty" hook_idle_sets_idle_ready \
  hook_check_no_messages_returns_empty
expect_built faulty-again no

# Other limits build again, and the run names them.
suite faulty-limits "${as_faulty[@]}" KIV_RUN_TIME_LIMIT=30 KIV_RUN_OUTPUT_LIMIT=2
expect "$scratch/faulty-limits.txt" "$status" 101 "$faulty" hook_idle_sets_idle_ready \
  hook_check_no_messages_returns_empty
expect_built faulty-limits yes
grep -q "time limit per run 30 s, output limit per stream 2 MiB" "$scratch/faulty-limits.txt" ||
  fail "faulty-limits: the run does not name the limits asked for"

# The reference tool, with the limits back to their defaults.
suite reference
expect "$scratch/reference.txt" "$status" 0 "$reference" hook_check_no_messages_returns_empty
expect_built reference yes
grep -q "time limit per run 60 s, output limit per stream 64 MiB" "$scratch/reference.txt" ||
  fail "reference: the limits are not back to their defaults"
expect_homes "$reference" reference

suite reference-again
expect "$scratch/reference-again.txt" "$status" 0 "$reference" hook_check_no_messages_returns_empty
expect_built reference-again no

# A change not committed builds again, every time; once committed, the new commit is built once.
echo "a change" >>"$sources/README.md"
for name in uncommitted uncommitted-again; do
  suite "$name"
  expect "$scratch/$name.txt" "$status" 0 "$reference" hook_check_no_messages_returns_empty
  expect_built "$name" yes
done
commit "a change"
for expected in yes no; do
  suite "committed-$expected"
  expect "$scratch/committed-$expected.txt" "$status" 0 "$reference" \
    hook_check_no_messages_returns_empty
  expect_built "committed-$expected" "$expected"
done

if ((failures)); then
  for output in "$scratch"/*.txt; do
    echo "--- $output:" >&2
    cat "$output" >&2
  done
  exit 1
fi
echo "scripts/suite judged the faulty tool, then the reference tool, and built only when its" \
  "sources, tool or limits changed"
