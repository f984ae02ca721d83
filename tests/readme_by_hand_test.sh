#!/usr/bin/env bash
# The by-hand commands of docs/by_hand.md for running a tool, run as written against the reference tool:
# the block after the "by-hand commands" marker, with its `kiv=` and `build=` lines pointed at this
# build. Every call must exit 0, and the homes must end as the seven cases expect them to.
#   readme_by_hand_test.sh <docs/by_hand.md> <build folder> <reference kiv> <scratch folder>
set -uo pipefail
readme=$1
build=$2
kiv=$3
scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

awk '/<!-- by-hand commands/ { found = 1; next }
     found && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$scratch/block.sh"
for variable in kiv build; do
  grep -q "^$variable=" "$scratch/block.sh" || fail "the by-hand block sets no $variable"
done
sed -e "s|^kiv=.*|kiv='$kiv'|" -e "s|^build=.*|build='$build'|" "$scratch/block.sh" \
  >"$scratch/run.sh"
# The homes folder the block made, for the checks below.
cat >>"$scratch/run.sh" <<'END'
printf 'homes=%s\n' "$homes"
END

(cd "$scratch" && TMPDIR=$scratch sh run.sh) >"$scratch/output.txt" 2>&1
homes=$(sed -n 's/^homes=//p' "$scratch/output.txt")
output=$(cat "$scratch/output.txt")

[[ $(grep -c '^\[.* exited 0\]$' "$scratch/output.txt") == 9 ]] || fail "not every call exited 0"
[[ $(grep -c '^\[.* exited' "$scratch/output.txt") == 9 ]] || fail "the block made no 9 calls"
[[ $output == *'Hello from integration test'* ]] || fail "the drain printed no body"
[[ $output == *'Chain test message'* ]] || fail "the chain's hook-check printed no body"

if [[ -d $homes ]]; then
  kivery() { echo "$homes/$1/.zem/kivery"; }
  settings=$(cat "$homes/hook_check_drains_pending_message/.claude/settings.json")
  [[ $settings == "{\"env\":{\"KIV\":\"$kiv\",\"LIVE\":\"$kiv live\"},\"hooks\":{}}" ]] ||
    fail "settings.json names another tool: $settings"
  [[ ! -e $(kivery hook_check_drains_pending_message)/msg-agent/.has-messages ]] ||
    fail ".has-messages left after the drain"
  [[ ! -e $(kivery hook_check_clears_idle_ready)/idle-agent/.idle-ready ]] ||
    fail ".idle-ready left after hook-check"
  [[ -e $(kivery hook_idle_sets_idle_ready)/idle-set-agent/.idle-ready ]] ||
    fail "no .idle-ready after hook-idle"
  inbox=$(kivery hook_idle_leaves_messages_for_poll)/idle-drain-agent/inbox
  [[ $(find "$inbox" -name '*.msg' | wc -l) == 1 ]] || fail "the inbox message did not stay"
  cache=$(cat "$(kivery session_cache_populated_on_lookup)/.session-cache")
  [[ $cache == *test-session-cache-006* && $cache == *cache-agent* ]] ||
    fail "the session cache lacks an id: $cache"
  chain=$(kivery full_hook_chain_deliver_check_idle)/chain-agent
  [[ ! -e $chain/.has-messages && -e $chain/.idle-ready ]] ||
    fail "the chain's sentinels are not as its case expects"
else
  fail "the block made no homes folder"
fi

if ((failures)); then
  echo "--- the commands run:" >&2
  cat "$scratch/run.sh" >&2
  echo "--- their output:" >&2
  cat "$scratch/output.txt" >&2
  exit 1
fi
echo "the by-hand commands of docs/by_hand.md ran the seven cases' calls as the cases make them"
