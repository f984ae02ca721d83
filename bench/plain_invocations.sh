#!/bin/sh
# The tool invocations of one suite run, issued directly: plain_invocations.sh <kiv> <homes>.
# <homes> comes from prepare_homes; every home is used once, so prepare it anew before each run.
set -eu
kiv=$1
homes=$2

hook() {  # hook <home> <subcommand> <session id> <payload>
  printf '%s' "$4" |
    HOME="$homes/$1" USERPROFILE="$homes/$1" ZEM_HOME="$homes/$1/.zem" KIV_SESSION_ID="$3" \
      "$kiv" "$2" >/dev/null 2>&1
}

check() { hook "$1" hook-check "$2" "{\"session_id\":\"$2\"}"; }
idle() { hook "$1" hook-idle "$2" "{\"session_id\":\"$2\",\"hook_event_name\":\"Stop\"}"; }

check hook_check_no_messages_returns_empty test-session-empty-001
check hook_check_drains_pending_message test-session-msg-002
check hook_check_clears_idle_ready test-session-idle-003
idle hook_idle_sets_idle_ready test-session-idle-004
idle hook_idle_leaves_messages_for_poll test-session-idle-drain-005
check session_cache_populated_on_lookup test-session-cache-006
chain=$homes/full_hook_chain_deliver_check_idle
printf 'Chain test message\n' | HOME="$chain" USERPROFILE="$chain" ZEM_HOME="$chain/.zem" \
  "$kiv" deliver chain-agent test-sender >/dev/null 2>&1
check full_hook_chain_deliver_check_idle test-session-chain-007
idle full_hook_chain_deliver_check_idle test-session-chain-007
