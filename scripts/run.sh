#!/bin/bash
# Runs the demo gateway (run/gateway.config) against the local hub emulator
# (tools/hub_emulator) until Ctrl-C, which stops everything.
#
# The emulator keeps its state in build/hub_emulator, the gateway in
# build/state/gateway; remove them to start afresh (new identity, new twin).
# The log of a run, each line with its time (UTC), is also kept in the
# agent's /etc/log/gateway.log, which the direct method 'upload_log_files'
# uploads; the previous run's log is gateway.log.1.
set -e

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
state="$build/state/gateway"
emu_dir="$build/hub_emulator"
emulator="$top/tools/hub_emulator/hub_emulator"
root="$state/root/device"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build"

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
"$emulator" --dir "$emu_dir" serve &
emu_pid=$!
for i in $(seq 100); do
	[ -S "$emu_dir/control.sock" ] && break
	kill -0 "$emu_pid" 2>/dev/null || { echo "run.sh: the hub emulator did not start"; exit 1; }
	sleep 0.2
done

# the emulator trusts the device certificate, the agent the emulator's CA
"$emulator" --dir "$emu_dir" trust "$root/etc/azure/certificate"
"$emulator" --dir "$emu_dir" ca-dir "$root/etc/azure/root_ca_certificates"

echo "gateway starting; from a second terminal, for example:"
echo "  $emulator --dir $emu_dir invoke test_echo '{\"message\": \"hello\"}'"
echo "  $emulator --dir $emu_dir twin"

"$build/bin/init" --timestamps --state "$state" --bin "$build/bin" "$top/run/gateway.config" &
init_pid=$!
wait "$init_pid"
