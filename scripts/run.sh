#!/bin/bash
# Runs the demo gateway (run/gateway.config) against the local hub emulator
# (tools/hub_emulator) until Ctrl-C, which stops everything.
#
#   scripts/run.sh              install what is missing, build, run
#   scripts/run.sh --no-build   run what is built
#
# The build folder is the one test.sh uses (BUILD_DIR, default build). The
# emulator keeps its state in <build>/hub_emulator, the gateway in
# <build>/state/gateway (GW_RUN_DIR moves both); remove them to start
# afresh (new identity, new twin). The log of a run, each line with its
# time (UTC), is also kept in the agent's /etc/log/gateway.log, which the
# direct method 'upload_log_files' uploads; the previous run's log is
# gateway.log.1. While one run.sh runs, a second one says so and leaves it
# alone. The emulator's console, a web page of the devices, twins and
# telemetry, is at http://127.0.0.1:8480/ (GW_CONSOLE_PORT moves it; empty:
# no console).
set -e

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$top" && mkdir -p "${BUILD_DIR:-build}" && cd "${BUILD_DIR:-build}" && pwd)
run_dir=${GW_RUN_DIR:-$build}
state="$run_dir/state/gateway"
emu_dir="$run_dir/hub_emulator"
emulator="$top/tools/hub_emulator/hub_emulator"
root="$state/root/device"

case "$1" in
	"")         build_first=yes ;;
	--no-build) build_first=no ;;
	-h|--help)  echo "usage: scripts/run.sh [--no-build]"; sed -n '2,17s/^# \{0,1\}//p' "$0"; exit 0 ;;
	*)          echo "usage: scripts/run.sh [--no-build]" >&2; exit 2 ;;
esac

# before anything else: the running gateway keeps its build, brokers and files
if [ -S "$emu_dir/control.sock" ] && "$emulator" --dir "$emu_dir" status >/dev/null 2>&1; then
	echo "run.sh: a hub emulator already runs in $emu_dir (another run.sh?); it is left alone, stop it first" >&2
	exit 1
fi

if [ "$build_first" = yes ]; then
	BUILD_DIR="$build" "$top/scripts/build.sh"
fi

# the agent reads its identity once at start, so it is made first
/usr/bin/python3 "$top/run/gateway.py" identity "$top/run/gateway.config" \
	--state "$state" --bin "$build/bin"

mkdir -p "$root/etc/log"
if [ -f "$root/etc/log/gateway.log" ]; then
	mv -f "$root/etc/log/gateway.log" "$root/etc/log/gateway.log.1"
fi
exec > >(tee "$root/etc/log/gateway.log") 2>&1

emu_pid=""
init_pid=""
stop() {
	trap - INT TERM EXIT
	if [ -n "$init_pid" ]; then kill -TERM "$init_pid" 2>/dev/null || true; wait "$init_pid" || true; fi
	if [ -n "$emu_pid" ];  then kill -TERM "$emu_pid"  2>/dev/null || true; wait "$emu_pid"  || true; fi
}
trap stop INT TERM EXIT

# its defaults match the host table run/gateway/hosts
console=()
if [ -n "${GW_CONSOLE_PORT-8480}" ]; then console=(--console-port "${GW_CONSOLE_PORT-8480}"); fi
"$emulator" --dir "$emu_dir" serve "${console[@]}" &
emu_pid=$!
for i in $(seq 150); do
	kill -0 "$emu_pid" 2>/dev/null || { echo "run.sh: the hub emulator did not start"; exit 1; }
	"$emulator" --dir "$emu_dir" status --pid "$emu_pid" >/dev/null 2>&1 && break
	[ "$i" -lt 150 ] || { echo "run.sh: the hub emulator did not get ready"; exit 1; }
	sleep 0.2
done

# the emulator trusts the device certificate, the agent the emulator's CA
"$emulator" --dir "$emu_dir" trust "$root/etc/azure/certificate"
"$emulator" --dir "$emu_dir" ca-dir "$root/etc/azure/root_ca_certificates"

echo "gateway starting; from a second terminal, for example:"
echo "  $emulator --dir $emu_dir invoke test_echo '{\"message\": \"hello\"}'"
echo "  $emulator --dir $emu_dir twin"
"$emulator" --dir "$emu_dir" status | sed -n 's/^console: /or open the console: /p'

"$build/bin/init" --timestamps --state "$state" --bin "$build/bin" "$top/run/gateway.config" &
init_pid=$!
wait "$init_pid"
