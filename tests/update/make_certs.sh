#!/bin/sh
# make_certs.sh DIR: a test CA (ca.crt), a server certificate for 127.0.0.1 signed by it
# (server.crt, server.key), and a second CA that signs a certificate for the same
# address (other.crt, other-server.crt, other-server.key): a server that shows that one
# is refused by a client that trusts only ca.crt.
set -e
cd "$1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
for ca in ca other; do
  openssl req -x509 $ec -keyout $ca.key -out $ca.crt -days 2 -subj "/CN=Kivo Test $ca" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
for who in server other-server; do
  signer=ca
  [ $who = other-server ] && signer=other
  openssl req $ec -keyout $who.key -out $who.csr -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in $who.csr -CA $signer.crt -CAkey $signer.key -CAcreateserial -out $who.crt \
    -days 2 -extfile server.ext 2>/dev/null
done
