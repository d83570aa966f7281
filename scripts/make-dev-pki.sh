#!/usr/bin/env bash
# Creates the development PKI in DIR (once; an existing set is kept):
#   ca.pem/ca.key            the development root CA
#   server.pem/server.key    TLS certificate for localhost, the dev hosts below, *.localhost and 127.0.0.1
#   publisher.pem/.key       code-signing certificate of the dev publisher, issued by the CA
# TLS clients do not accept a wildcard directly under a top-level name ("*.localhost"), so every
# host the dev server plays is named explicitly; a server certificate without them is re-issued.
set -euo pipefail
dir=${1:?usage: make-dev-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"

hosts="localhost update update-cn update-test alert banner banner-test logs dl download cdn cdn1 cdn2 www
       collect collector collector-test analytics analytics-test ga ga4 region1 mirror"
san="DNS:localhost"
for h in $hosts; do [ "$h" = localhost ] || san="$san,DNS:$h.localhost"; done
san="$san,DNS:*.localhost,IP:127.0.0.1"

if [ -s ca.pem ] && [ -s server.pem ] && [ -s publisher.pem ]; then
  if openssl x509 -in server.pem -noout -ext subjectAltName 2>/dev/null | grep -q "DNS:mirror.localhost"; then
    exit 0
  fi
  rm -f server.pem server.key  # re-issued below with the same CA
fi

days=3650
[ -s ca.pem ] && [ -s ca.key ] || openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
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

if [ ! -s publisher.pem ]; then
  openssl req -newkey rsa:2048 -nodes -keyout publisher.key -out publisher.csr \
    -subj "/CN=Molvix Development Publisher/O=Molvix" 2>/dev/null
  cat > publisher.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
  openssl x509 -req -in publisher.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out publisher.pem \
    -days $days -extfile publisher.ext 2>/dev/null
fi
rm -f ./*.csr ./*.ext
