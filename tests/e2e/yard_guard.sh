#!/usr/bin/env bash
# A yard ends with the shell that started it, also when that shell is killed outright and runs
# no trap: a shell sources the yard, starts a program through it and a program of a station
# folder, and is killed with SIGKILL; both programs must be gone shortly after.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/lanecam-guard-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
home=$work/station
mkdir -p "$home/yard"
cat > "$work/yard-shell.sh" <<SHELL
source "$repo/demo/yard.sh"
YARD_HOME=$home
yard_spawn "$work/spawned.log" bash -c "sleep 300; :" "$home/yard/marker"
echo \$! > "$work/spawned.pid"
yard_guard_note home "$home"
env LANECAM_HOME="$home" sleep 301 &
echo \$! > "$work/station.pid"
touch "$work/ready"
exec sleep 600
SHELL
bash "$work/yard-shell.sh" >"$work/shell.log" 2>&1 &
shell=$!
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "the yard shell did not start"; exit 1; }
spawned=$(cat "$work/spawned.pid") station=$(cat "$work/station.pid")
kill -0 "$spawned" && kill -0 "$station" || { echo "the programs did not start"; exit 1; }
kill -KILL "$shell"
gone=0
for _ in $(seq 100); do
    if ! kill -0 "$spawned" 2>/dev/null && ! kill -0 "$station" 2>/dev/null; then gone=1; break; fi
    sleep 0.1
done
if ((!gone)); then
    echo "left running after the yard's shell was killed:"
    ps -o pid,args -p "$spawned","$station" || true
    kill -KILL "$spawned" "$station" 2>/dev/null
    exit 1
fi
echo "the yard's programs ended with its shell"
