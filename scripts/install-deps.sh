#!/bin/sh
# Installs the Debian packages the project builds, runs and tests with.
# Idempotent: does nothing (quietly) when everything is present. Installing
# needs root: run as root, or as a user who may use sudo.
set -e

PACKAGES="
build-essential cmake ninja-build pkg-config
openssl libssl-dev ca-certificates
libjson-c-dev
libmosquitto-dev mosquitto
libcurl4-openssl-dev curl
libtss2-dev tpm2-openssl tpm2-tools swtpm swtpm-tools faketime
libgtest-dev libgmock-dev
clang libclang-rt-14-dev
python3 python3-paho-mqtt
chromium chromium-driver python3-selenium
binutils procps iproute2 socat util-linux
nftables vde2
dpkg-dev systemd systemd-container mmdebstrap
"

missing=""
for p in $PACKAGES; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing="$missing $p"
	fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
	if ! command -v sudo >/dev/null 2>&1; then
		echo "install-deps.sh: missing packages:$missing" >&2
		echo "install-deps.sh: installing them needs root; run scripts/install-deps.sh as root, then this command again" >&2
		exit 1
	fi
	SUDO="sudo"
	echo "install-deps.sh: installing packages needs root, asking sudo"
fi

echo "install-deps.sh: installing$missing"
echo "install-deps.sh: this takes a few minutes on a fresh machine"
# through env, as sudo drops the caller's environment
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
echo "install-deps.sh: done"
