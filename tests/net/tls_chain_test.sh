#!/bin/sh
# Runs the certificate-chain test against TLS servers of its own. It makes
# two certificate authorities, one that the test trusts and another one, and
# server certificates: one for this computer's name from each, an expired
# one and one for another host name, both from the trusted authority. Each
# is served by Debian's openssl s_server on loopback, answering GET /<file>
# with that file of the servers' folder, which holds the whole response, and
# logging "FILE:<file>" for each request it reads. The test program then runs with ZORVIK_TLS_DIR naming
# the folder (certificates, keys and the servers' logs) and
# ZORVIK_TLS_PORT_<NAME> each server's port; the arguments are its command
# line (for Windows, the Wine runner and the program). Exits 77, which the
# test's registration counts as skipped, without openssl.
set -eu

if ! command -v openssl >/dev/null 2>&1; then
  echo "openssl is not installed: the TLS chain test needs it to make and serve its certificates"
  exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-tls.XXXXXX")
pids=""
finish() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap finish EXIT
cd "$dir"

ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
for name in trusted-ca other-ca; do
  # shellcheck disable=SC2086
  openssl req -x509 $ec -days 2 -subj "/CN=Zorvik test $name" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$name.key" -out "$name.pem" 2>/dev/null
  mkdir "$name.db"
  : >"$name.db/index.txt"
  echo "unique_subject = no" >"$name.db/index.txt.attr"
  echo 1000 >"$name.db/serial"
  cat >"$name.cnf" <<CONF
[ca]
default_ca = this
[this]
database = $name.db/index.txt
serial = $name.db/serial
new_certs_dir = $name.db
certificate = $name.pem
private_key = $name.key
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:\$ENV::ZORVIK_SAN
CONF
done

# server <name> <authority> <host name> <openssl ca validity options...>
server() {
  name=$1 authority=$2 host=$3
  shift 3
  # shellcheck disable=SC2086
  openssl req -new $ec -subj "/CN=$host" -keyout "$name.key" -out "$name.csr" 2>/dev/null
  ZORVIK_SAN=$host openssl ca -batch -notext -config "$authority.cnf" -extensions server "$@" \
    -in "$name.csr" -out "$name.pem" 2>/dev/null
}
server trusted trusted-ca localhost -days 2
server other other-ca localhost -days 2
server expired trusted-ca localhost -startdate 20200101000000Z -enddate 20200102000000Z
server elsewhere trusted-ca elsewhere.example -days 2

mkdir docs
# With its length, so that the client needs no end of the connection to
# know the body's end.
printf 'HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\nserved over TLS\n' >docs/probe.txt
for name in trusted other expired elsewhere; do
  (cd docs && exec openssl s_server -accept 127.0.0.1:0 -HTTP -cert "../$name.pem" -key "../$name.key" \
    </dev/null >"../$name.log" 2>&1) &
  pids="$pids $!"
done
for name in trusted other expired elsewhere; do
  tries=0
  until port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$name.log") && [ -n "$port" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "openssl s_server for $name did not start:"
      cat "$name.log"
      exit 1
    fi
    sleep 0.1
  done
  upper=$(echo "$name" | tr '[:lower:]' '[:upper:]')
  export "ZORVIK_TLS_PORT_$upper=$port"
done
export ZORVIK_TLS_DIR="$dir"

"$@"
