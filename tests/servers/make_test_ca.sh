#!/bin/sh
# Makes a throw-away certificate authority and a server certificate signed by it,
# for the HTTPS stand-in servers of the tests.
#
#   make_test_ca.sh OUTDIR [NAME [NAMES]]
#
# Writes OUTDIR/ca.key, OUTDIR/ca.crt (the authority), OUTDIR/server.key and
# OUTDIR/server.crt (valid for one day for NAMES, by default
# "IP:127.0.0.1,DNS:localhost"). NAME (default "Stand-in Test") goes into the
# subject names, so two runs give two authorities that do not trust each other.
# Needs only the openssl command.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 OUTDIR [NAME]" >&2
    exit 2
fi
out=$1
name=${2:-Stand-in Test}
names=${3:-IP:127.0.0.1,DNS:localhost}
mkdir -p "$out"
cd "$out"

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca.key -out ca.crt -days 2 -subj "/CN=$name CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=$name Server" 2>/dev/null

cat > server.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$names
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT

openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -out server.crt -days 1 -extfile server.ext 2>/dev/null

rm -f server.csr server.ext ca.srl
chmod 600 ca.key server.key
