#!/usr/bin/env bash
# Creates the development PKI in DIR (once; an existing set is kept):
#   ca.pem/ca.key            the development root CA
#   server.pem/server.key    TLS certificate for localhost, *.localhost and 127.0.0.1
#   publisher.pem/.key       code-signing certificate of the dev publisher, issued by the CA
set -euo pipefail
dir=${1:?usage: make-dev-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -s ca.pem ] && [ -s server.pem ] && [ -s publisher.pem ] && exit 0

days=3650
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
  -subj "/CN=Setup Development CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:*.localhost,IP:127.0.0.1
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
