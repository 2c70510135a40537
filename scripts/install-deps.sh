#!/bin/sh
# Installs the Debian packages the project builds, runs and tests with.
# Idempotent: does nothing (quietly) when everything is present.
set -e

PACKAGES="
build-essential cmake ninja-build pkg-config
openssl libssl-dev
libjson-c-dev
libmosquitto-dev mosquitto
libcurl4-openssl-dev curl
libtss2-dev tpm2-openssl tpm2-tools swtpm swtpm-tools
libgtest-dev libgmock-dev
clang libclang-rt-14-dev
python3 python3-paho-mqtt
binutils procps iproute2 socat
nftables vde2
"

missing=""
for p in $PACKAGES; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing="$missing $p"
	fi
done

[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
