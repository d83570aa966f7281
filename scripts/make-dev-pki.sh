#!/usr/bin/env bash
# Creates the development PKI in DIR (once; an existing set is kept):
#   ca.pem/ca.key            the development root CA
#   server.pem/server.key    TLS certificate for localhost, the named dev hosts and 127.0.0.1
#   publisher.pem/.key       code-signing certificate of the dev publisher, issued by the CA; dev
#                            builds accept packages from this subject only (Publisher_signer)
set -euo pipefail
dir=${1:?usage: make-dev-pki.sh DIR}
# TLS clients do not accept a wildcard directly under a top-level name ("*.localhost"), so every
# development host is listed by name. Add new hosts here; the set is regenerated when it changes.
HOSTS="localhost dl download cdn cdn2 cdn-a1 cdn-a2 cdn-a3 cdn-b alicdn ali-cdn aws-cdn update update-cn update-test alert banner
       banner-test logs collect collect-test ga4 analytics www mirror redirect"
san="DNS:localhost,DNS:*.localhost,IP:127.0.0.1"
for h in $HOSTS; do [ "$h" = localhost ] || san="$san,DNS:$h.localhost"; done

mkdir -p "$dir"
cd "$dir"
if [ -s ca.pem ] && [ -s server.pem ] && [ -s publisher.pem ] && [ "$(cat hosts.txt 2>/dev/null)" = "$san" ]; then
  exit 0
fi

days=3650
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
  -subj "/CN=Setup Development CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days $days -extfile server.ext 2>/dev/null

openssl req -newkey rsa:2048 -nodes -keyout publisher.key -out publisher.csr \
  -subj "/CN=Molvix Development Publisher/O=Molvix" 2>/dev/null
cat > publisher.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
openssl x509 -req -in publisher.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out publisher.pem \
  -days $days -extfile publisher.ext 2>/dev/null
rm -f ./*.csr ./*.ext
echo "$san" > hosts.txt
