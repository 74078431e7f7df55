#!/bin/bash
# Generates the certificates of a database instance: cipher files for the bin directory,
# then, where the directories exist, the grpc and the om certificate sets.
#
# A Go format text: every placeholder below is filled with one single-quoted shell word.
# Pass phrases never leave this script: they reach openssl through the environment and
# are never printed. The text contains no other percent sign.
set -e
set -o pipefail
umask 077

binDir=%[1]s
dbPassword=%[2]s
serverDir=%[3]s
grpcDir=%[4]s
altNames=%[5]s

subjectBase="/C=CN/ST=Beijing/L=Beijing/O=Dorvask/OU=vorelin"

# pick SET COUNT: COUNT characters of SET, drawn from openssl rand.
pick() {
  local set=$1 count=$2 hex out="" i byte n=${#1}
  hex=$(openssl rand -hex "$count") || return 1
  for ((i = 0; i < count; i++)); do
    byte=$((16#${hex:i*2:2}))
    out+=${set:byte-(byte/n)*n:1}
  done
  echo -n "$out"
}

# A pass phrase: G, 3 upper-case letters, 4 lower-case letters, 3 digits, 1 of ~@_#*.
gen_pass() {
  local upper lower digits mark
  upper=$(pick ABCDEFGHIJKLMNOPQRSTUVWXYZ 3) || return 1
  lower=$(pick abcdefghijklmnopqrstuvwxyz 4) || return 1
  digits=$(pick 0123456789 3) || return 1
  mark=$(pick '~@_#*' 1) || return 1
  echo -n "G${upper}${lower}${digits}${mark}"
}

# clean_dir DIR CONF_VAR: deletes everything in DIR but openssl.cnf; CONF_VAR names the
# variable that holds the configuration's path (used in the message).
clean_dir() {
  local dir=$1 conf=$2
  if [ ! -f "${!conf}" ]; then
    echo "file ${!conf} not found"
    exit 1
  fi
  find "$dir" -mindepth 1 -maxdepth 1 ! -name openssl.cnf -exec rm -rf {} +
}

make_demo_ca() {
  mkdir -p demoCA/private demoCA/newcerts
  touch demoCA/index.txt
  echo "01" > demoCA/serial
  chmod 600 demoCA/index.txt demoCA/serial
}

# 2. Cipher files of the database password for the bin directory.
"$binDir/gs_guc" encrypt -M server -K "$dbPassword" -D "$binDir"
chmod 600 "$binDir/server.key.cipher" "$binDir/server.key.rand"

# 3. The grpc certificates.
if [ -d "$grpcDir" ]; then
  grpcOpensslConf="$grpcDir/openssl.cnf"
  clean_dir "$grpcDir" grpcOpensslConf
  (
    cd "$grpcDir"
    awk 'skip > 0 { skip--; next }
         !done && $0 == "[ alt_names ]" { done = 1; skip = 1; next }
         { print }' openssl.cnf > openssl.cnf.tmp
    mv openssl.cnf.tmp openssl.cnf
    {
      echo
      echo "[ alt_names ]"
      echo "DNS.1 = localhost"
      if [ -n "$altNames" ]; then echo "$altNames"; fi
    } >> openssl.cnf
    sed -i -e 's/cakey\.pem/cakeynew.pem /g' -e 's/careq\.pem/careqnew.pem/g' \
      -e 's/cacert\.pem/cacertnew.pem/g' \
      -e 's/server\.key/servernew.key/g' -e 's/server\.req/servernew.req/g' \
      -e 's/server\.crt/servernew.crt/g' \
      -e 's/client\.key/clientnew.key/g' -e 's/client\.req/clientnew.req/g' \
      -e 's/client\.crt/clientnew.crt/g' openssl.cnf
    make_demo_ca
    HALYX_CERT_PASS=$(gen_pass)
    export HALYX_CERT_PASS
    openssl genrsa -aes256 -passout env:HALYX_CERT_PASS -out demoCA/private/cakeynew.pem 2048
    openssl req -config openssl.cnf -new -key demoCA/private/cakeynew.pem \
      -passin env:HALYX_CERT_PASS -out demoCA/careqnew.pem -subj "$subjectBase/CN=root"
    # -infiles takes every argument after it, so it comes last.
    openssl ca -config openssl.cnf -batch -selfsign -keyfile demoCA/private/cakeynew.pem \
      -passin env:HALYX_CERT_PASS -out demoCA/cacertnew.pem -days 7300 -md sha512 \
      -extensions v3_ca -infiles demoCA/careqnew.pem
    echo "unique_subject = no" > demoCA/index.txt.attr
    for who in server client; do
      openssl genrsa -aes256 -passout env:HALYX_CERT_PASS -out "${who}new.key" 2048
      openssl req -config openssl.cnf -new -key "${who}new.key" -passin env:HALYX_CERT_PASS \
        -out "${who}new.req" -subj "$subjectBase/CN=root"
      openssl ca -config openssl.cnf -batch -in "${who}new.req" -out "${who}new.crt" \
        -days 7300 -md sha512 -passin env:HALYX_CERT_PASS
    done
    "$binDir/gs_guc" encrypt -M server -K "$HALYX_CERT_PASS" -D "$grpcDir"
    "$binDir/gs_guc" encrypt -M client -K "$HALYX_CERT_PASS" -D "$grpcDir"
    unset HALYX_CERT_PASS
    mv demoCA/cacertnew.pem .
    rm -rf servernew.req clientnew.req demoCA
    find . -maxdepth 1 -type f -exec chmod 600 {} +
  )
fi

# 4. The om certificates.
if [ -d "$serverDir" ]; then
  serverOpensslConf="$serverDir/openssl.cnf"
  clean_dir "$serverDir" serverOpensslConf
  (
    cd "$serverDir"
    make_demo_ca
    HALYX_CERT_PASS=$(gen_pass)
    export HALYX_CERT_PASS
    openssl genrsa -aes256 -passout env:HALYX_CERT_PASS -out demoCA/private/cakey.pem 2048
    openssl req -config openssl.cnf -new -key demoCA/private/cakey.pem \
      -passin env:HALYX_CERT_PASS -out demoCA/careq.pem -subj "$subjectBase/CN=root"
    sed -i 's/CA:FALSE/CA:TRUE/' openssl.cnf
    openssl ca -config openssl.cnf -batch -selfsign -keyfile demoCA/private/cakey.pem \
      -passin env:HALYX_CERT_PASS -out demoCA/cacert.pem -infiles demoCA/careq.pem
    openssl genrsa -aes256 -passout env:HALYX_CERT_PASS -out server.key 2048
    openssl req -config openssl.cnf -new -key server.key -passin env:HALYX_CERT_PASS \
      -out server.req -subj "$subjectBase/CN=server"
    sed -i 's/CA:TRUE/CA:FALSE/' openssl.cnf
    echo "unique_subject = no" > demoCA/index.txt.attr
    openssl ca -config openssl.cnf -batch -in server.req -out server.crt -days 3650 \
      -md sha256 -passin env:HALYX_CERT_PASS
    "$binDir/gs_guc" encrypt -M server -K "$HALYX_CERT_PASS" -D "$serverDir"

    HALYX_CLIENT_PASS=$(gen_pass)
    export HALYX_CLIENT_PASS
    openssl genrsa -aes256 -passout env:HALYX_CLIENT_PASS -out client.key 2048
    openssl req -config openssl.cnf -new -key client.key -passin env:HALYX_CLIENT_PASS \
      -out client.req -subj "$subjectBase/CN=client"
    openssl ca -config openssl.cnf -batch -in client.req -out client.crt -days 3650 \
      -md sha256 -passin env:HALYX_CERT_PASS
    "$binDir/gs_guc" encrypt -M client -K "$HALYX_CLIENT_PASS" -D "$serverDir"
    openssl pkcs8 -topk8 -outform DER -in client.key -passin env:HALYX_CLIENT_PASS \
      -out client.key.pk8 -nocrypt
    unset HALYX_CERT_PASS HALYX_CLIENT_PASS
    mv demoCA/cacert.pem .
    rm -rf server.req demoCA
    find . -maxdepth 1 -type f -exec chmod 600 {} +
  )
fi
