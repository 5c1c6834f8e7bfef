#!/usr/bin/env bash
# The main road in one run, on this machine only: a fake service on
# loopback HTTPS with a real sshd target "demo-target" and bastion
# "demo-bastion" trusting its SSH CA, then `vdk enroll`, `vdk login`,
# `vdk ssh demo-target` and `vdk ssh --via demo-bastion demo-target` under a
# temporary HOME. Needs a build with its tests (scripts/build.sh) in build/
# or VDK_BUILD_DIR. Runs unattended; everything it starts is stopped by
# process id, and its temporary files removed, on every exit.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VDK_BUILD_DIR:-$root/build}"
vdk="$build/vdk"
fakeservice="$build/fakeservice"

step="checking the build"
fail() {
  echo "demo: failed while $step${1:+: $1}" >&2
  exit 1
}
for program in "$vdk" "$fakeservice"; do
  [ -x "$program" ] || fail "$program is missing (run scripts/build.sh first)"
done
for tool in ssh sshd ssh-keygen; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || fail "$tool is not installed"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/vdk-demo.XXXXXX")"
service_pid=""
step_pid=""
stop() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  status=$?
  trap - EXIT INT TERM
  stop "$step_pid"
  stop "$service_pid"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step="starting the fake service"
echo "demo: $step"
"$fakeservice" --target demo-target --bastion demo-bastion "$work/ready.json" \
  >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/ready.json" ] && break
  kill -0 "$service_pid" 2>/dev/null || fail "$(cat "$work/service.log")"
  sleep 0.1
done
[ -s "$work/ready.json" ] || fail "it did not get ready within 30 s"
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$work/ready.json"; }
url="$(field url)"
ca_file="$(field ca_file)"
[ -n "$url" ] && [ -n "$ca_file" ] || fail "its ready file is unreadable"

# A machine with a private CA: the system roots (SSL_CERT_FILE) hold the
# service's CA, and vdk is told to use them instead of its built-in ones.
export HOME="$work/home"
data="$HOME/Library/Application Support/Vardeko"
mkdir -p "$data"
printf 'section network {\n  tls_use_bundled_cas = false\n}\n' >"$data/vdk.conf"
export SSL_CERT_FILE="$ca_file"
export VDK_KEYRING=system
# Nobody clicks: no browser opens, and the service approves at its first poll.
export VDK_NO_BROWSER=true CI=true
unset SSH_AUTH_SOCK VDK_TEAM VDK_INSTANCE VDK_ACCOUNT

# Each step runs in the background and is waited for, so that Ctrl-C ends
# the wait at once and the step is stopped by its process id.
run() {
  step="$1"
  shift
  echo "demo: $step"
  echo "+ vdk$(printf ' %q' "$@")"
  "$vdk" "$@" </dev/null &
  step_pid=$!
  local status=0
  wait "$step_pid" || status=$?
  step_pid=""
  [ "$status" -eq 0 ] || fail "vdk exited with status $status"
}

remote='echo "demo: connected to $(hostname) as $(whoami)"'
run "enrolling this device" enroll --url "$url" --team acme
run "logging in" login
run "connecting to demo-target" ssh --command "$remote" demo-target
run "connecting to demo-target through demo-bastion" ssh --via demo-bastion --command "$remote" \
  demo-target
step="finishing"
echo "demo: done"
