#!/usr/bin/env bash
# scripts/install-deps as root, as a user with password-free sudo (a hosted CI runner) and as a
# user without it, against stand-ins for id, dpkg-query, sudo and apt-get put first on PATH; they
# write what they were called with to a log. Also scripts/suite, which must stop before building
# when the packages cannot be installed.
#   install_deps_test.sh <scratch folder>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$1
rm -rf "$scratch"
mkdir -p "$scratch/bin"
bin=$scratch/bin
log=$scratch/calls.log
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# id -u gives STAND_IN_UID.
cat >"$bin/id" <<'EOF'
#!/usr/bin/env bash
[[ $1 == -u ]] && echo "$STAND_IN_UID"
EOF
# A package counts as installed when it is named in STAND_IN_INSTALLED.
cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
package=${!#}
[[ " $STAND_IN_INSTALLED " == *" $package "* ]] || exit 1
printf 'install ok installed'
EOF
# STAND_IN_SUDO=ok: runs the command as root without asking; anything else: asks for a password,
# which -n refuses.
cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >>"$STAND_IN_LOG"
[[ $1 == -n ]] || { echo "stand-in sudo: called without -n" >&2; exit 1; }
shift
if [[ $STAND_IN_SUDO != ok ]]; then
  echo "sudo: a password is required" >&2
  exit 1
fi
STAND_IN_UID=0 exec "$@"
EOF
# Works as root only, as the real one does when it installs.
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $* (uid $STAND_IN_UID, DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >>"$STAND_IN_LOG"
if [[ $STAND_IN_UID != 0 ]]; then
  echo "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)" >&2
  exit 100
fi
EOF
chmod +x "$bin"/*

all="cmake ninja-build g++ libsqlite3-dev nlohmann-json3-dev libgtest-dev"
no_cmake="ninja-build g++ libsqlite3-dev nlohmann-json3-dev libgtest-dev"
install_line="apt-get install -y -qq --no-install-recommends"

# run <name> <uid> <sudo> <installed packages> <command...>: runs the command with the stand-ins;
# leaves its status in $status, its output in $scratch/<name>.out and .err, the calls in $log.
run() {
  local name=$1
  : >"$log"
  PATH=$bin:$PATH STAND_IN_LOG=$log STAND_IN_UID=$2 STAND_IN_SUDO=$3 STAND_IN_INSTALLED=$4 \
    "${@:5}" >"$scratch/$name.out" 2>"$scratch/$name.err"
  status=$?
}

# expect_calls <case> <expected lines of the log>...
expect_calls() {
  local name=$1
  shift
  local expected=""
  (($#)) && expected=$(printf '%s\n' "$@")
  [[ $(cat "$log") == "$expected" ]] ||
    fail "$name: the calls were"$'\n'"$(cat "$log")"$'\n'"expected"$'\n'"$expected"
}

run root 0 no "$no_cmake" "$root/scripts/install-deps" clang
[[ $status == 0 ]] || fail "root: status $status"
expect_calls root \
  "apt-get update -qq (uid 0, DEBIAN_FRONTEND=noninteractive)" \
  "$install_line cmake clang (uid 0, DEBIAN_FRONTEND=noninteractive)"

run sudo 1001 ok "$no_cmake" "$root/scripts/install-deps"
[[ $status == 0 ]] || fail "sudo: status $status"
expect_calls sudo \
  "sudo -n true" \
  "sudo -n env DEBIAN_FRONTEND=noninteractive apt-get update -qq" \
  "apt-get update -qq (uid 0, DEBIAN_FRONTEND=noninteractive)" \
  "sudo -n env DEBIAN_FRONTEND=noninteractive $install_line cmake" \
  "$install_line cmake (uid 0, DEBIAN_FRONTEND=noninteractive)"

# A user who cannot install is told what to install, once, and nothing is tried.
run no_sudo 1001 no "$no_cmake" "$root/scripts/install-deps" clang
[[ $status == 1 ]] || fail "no sudo: status $status, expected 1"
expect_calls no_sudo "sudo -n true"
[[ ! -s $scratch/no_sudo.out ]] || fail "no sudo: standard output: $(cat "$scratch/no_sudo.out")"
grep -q "^install-deps: missing packages: cmake clang\. " "$scratch/no_sudo.err" ||
  fail "no sudo: the message does not name cmake and clang: $(cat "$scratch/no_sudo.err")"
grep -qx "  apt-get update && apt-get install -y --no-install-recommends cmake clang" \
  "$scratch/no_sudo.err" ||
  fail "no sudo: the message lacks the install line: $(cat "$scratch/no_sudo.err")"
[[ $(wc -l <"$scratch/no_sudo.err") == 2 ]] ||
  fail "no sudo: more than the one message: $(cat "$scratch/no_sudo.err")"

# Nothing missing: nothing to ask for, whoever runs it.
run complete 1001 no "$all" "$root/scripts/install-deps"
[[ $status == 0 ]] || fail "nothing missing: status $status"
expect_calls complete

# scripts/suite stops before configuring or building anything.
export HOOK_CHAIN_BUILD_DIR=$scratch/build
run suite 1001 no "$no_cmake" env KIV_TOOL=/bin/true "$root/scripts/suite"
[[ $status == 1 ]] || fail "scripts/suite: status $status, expected 1"
[[ ! -e $HOOK_CHAIN_BUILD_DIR ]] || fail "scripts/suite made its build folder"
grep -q "^install-deps: missing packages: cmake\. " "$scratch/suite.err" ||
  fail "scripts/suite: no message: $(cat "$scratch/suite.err")"

if ((failures)); then
  exit 1
fi
echo "scripts/install-deps: as root, through sudo -n, and refused with one message"
