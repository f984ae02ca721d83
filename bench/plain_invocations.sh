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

check no_messages test-session-empty-001
check drain test-session-msg-002
check clears_idle test-session-idle-003
idle sets_idle test-session-idle-004
idle leaves_messages test-session-idle-drain-005
check cache test-session-cache-006
printf 'Chain test message\n' |
  HOME="$homes/chain" USERPROFILE="$homes/chain" ZEM_HOME="$homes/chain/.zem" \
    "$kiv" deliver chain-agent test-sender >/dev/null 2>&1
check chain test-session-chain-007
idle chain test-session-chain-007
