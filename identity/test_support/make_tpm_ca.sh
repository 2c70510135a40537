#!/bin/sh
# Makes an intermediate CA whose P-256 key a (software) TPM holds, with its
# certificate issued by a root CA made in software, for tests.
#   make_tpm_ca.sh TCTI WORKDIR KEY CERT SUBJECT [pcr16|plain]
# pcr16 (default): the key signs only under a PolicyPCR session over PCR 16
# at its current value, created under the persistent parent 0x81000001;
# plain: a key of the tpm2 provider with empty authorisation. The root CA
# is WORKDIR/root.pem (key WORKDIR/root.key).
set -e
[ $# -ge 5 ] || { echo "usage: $0 TCTI WORKDIR KEY CERT SUBJECT [pcr16|plain]" >&2; exit 2; }
tcti=$1 work=$2 key=$3 cert=$4 subject=$5 kind=${6:-pcr16}
export TPM2TOOLS_TCTI="$tcti" TPM2OPENSSL_TCTI="$tcti"
parent=0x81000001

mkdir -p "$work" "$(dirname "$key")" "$(dirname "$cert")"
case $kind in
pcr16)
	if ! tpm2_readpublic -Q -c $parent 2>/dev/null; then
		tpm2_createprimary -Q -C o -g sha256 -G ecc256 -c "$work/parent.ctx"
		tpm2_evictcontrol -Q -C o -c "$work/parent.ctx" $parent
		tpm2_flushcontext -t
	fi
	tpm2_createpolicy -Q --policy-pcr -l sha256:16 -L "$work/ca.policy"
	tpm2_create -Q -C $parent -G ecc256:ecdsa-sha256 -L "$work/ca.policy" \
		-a "fixedtpm|fixedparent|sensitivedataorigin|sign|noda" \
		-u "$work/ca.pub" -r "$work/ca.priv"
	# tpm2-tools 5.4 writes emptyAuth TRUE with -p (the flag is inverted there);
	# reading the public key below fails for a key that asks for a password
	tpm2_encodeobject -Q -C $parent -u "$work/ca.pub" -r "$work/ca.priv" -p -o "$key"
	# without a resource manager the tools leave their sessions in the TPM
	tpm2_flushcontext -t
	tpm2_flushcontext -l
	;;
plain)
	openssl genpkey -provider tpm2 -algorithm EC -pkeyopt group:P-256 -out "$key"
	;;
*)
	echo "$0: unknown key kind '$kind'" >&2; exit 2
	;;
esac
openssl pkey -provider tpm2 -provider default -in "$key" -pubout -out "$work/ca_public.pem" </dev/null

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
	-keyout "$work/root.key" -subj "/CN=$subject-root" -days 3 \
	-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
	-out "$work/root.pem" 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$work/ca.ext"
openssl x509 -new -subj "/CN=$subject" -force_pubkey "$work/ca_public.pem" \
	-CA "$work/root.pem" -CAkey "$work/root.key" -days 2 -extfile "$work/ca.ext" -out "$cert"
