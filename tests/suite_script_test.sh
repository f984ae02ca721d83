#!/usr/bin/env bash
# scripts/suite judges the tool its call names: a call with KIV_TOOL (here a relative path to the
# faulty tool, failing every hook-check) and then a plain call in the same build folder, which must
# judge the bundled reference tool again, whatever the folder's cache held. After each call the
# folder's bench/prepare_homes lays out homes whose settings.json names that same tool.
#   suite_script_test.sh <faulty tool> <scratch folder>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
faulty=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
export HOOK_CHAIN_BUILD_DIR=$scratch/build
unset KIV_TOOL KIV_FAULT
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# expect <output file> <status> <expected status> <tool path> <passing case> [<failing case>]
expect() {
  local output=$1 status=$2 expected=$3 tool=$4 passing=$5 failing=${6:-}
  [[ $status == "$expected" ]] || fail "exit status $status, expected $expected"
  # The version, and the commit where the tree is a git checkout: "hook_chain 1.1.0 (7a75f68): ".
  grep -q "^hook_chain [0-9][0-9.]*\( ([0-9a-f]*\(, with local changes\)\?)\)\?: kiv tool $tool, " \
    "$output" || fail "the run does not name $tool"
  grep -q "^\[       OK \] hook_chain\.$passing " "$output" || fail "$passing did not pass"
  if [[ -n $failing ]]; then
    grep -q "^\[  FAILED  \] hook_chain\.$failing " "$output" || fail "$failing did not fail"
  elif grep -q '^\[  FAILED  \]' "$output"; then
    fail "a case failed"
  fi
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

(cd "$(dirname "$faulty")" &&
  KIV_TOOL=$(basename "$faulty") KIV_FAULT=hook-check:exit3 "$root/scripts/suite") \
  >"$scratch/faulty.txt" 2>&1
status=$?
expect "$scratch/faulty.txt" "$status" 101 "$faulty" hook_idle_sets_idle_ready \
  hook_check_no_messages_returns_empty
expect_homes "$faulty" faulty

"$root/scripts/suite" >"$scratch/reference.txt" 2>&1
status=$?
expect "$scratch/reference.txt" "$status" 0 "$HOOK_CHAIN_BUILD_DIR/kiv/kiv" \
  hook_check_no_messages_returns_empty
expect_homes "$HOOK_CHAIN_BUILD_DIR/kiv/kiv" reference

if ((failures)); then
  echo "--- faulty run:" >&2
  cat "$scratch/faulty.txt" >&2
  echo "--- reference run:" >&2
  cat "$scratch/reference.txt" >&2
  exit 1
fi
echo "scripts/suite judged the faulty tool, then the reference tool"
