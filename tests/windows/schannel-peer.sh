#!/usr/bin/env bash
# The Linux side of the Schannel tests: HTTPS servers on loopback (Debian's openssl and python3).
# For the trust test, one whose CA the test adds to Wine's certificate store and one whose CA it
# never sees, and two of the first CA's that are refused (expired, and made for another host). For
# the exit test, "recording", signed by the first CA, which keeps its connections
# open as the collector does and appends every body it receives, one a line, to DIR/recording.bodies.
# Usage: schannel-peer.sh start DIR | stop DIR
# The servers end on stop, or after ten minutes at the latest.
set -euo pipefail
action=$1
dir=$2

stop() {
    for pidfile in "$dir"/*.pid; do
        [ -f "$pidfile" ] || continue
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    done
}

# A CA named $1 and a certificate for localhost it signed (libcurl's Schannel matches the
# server's DNS names only).
make_certificates() {
    local name=$1
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orbel Schannel $name CA" \
        -keyout "$dir/$name-ca.key" -out "$dir/$name-ca.pem"
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost \
        -keyout "$dir/$name.key" -out "$dir/$name.csr"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$name-ca.pem" -CAkey "$dir/$name-ca.key" \
        -CAcreateserial -days 1 -extfile "$dir/$name.ext" -out "$dir/$name.pem"
}

# A certificate named $1 signed by the stored CA, valid for $2 days (a negative number: it expired
# when it was made), for the names in $3.
sign_with_stored_ca() {
    local name=$1 days=$2 names=$3
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$dir/$name.key" -out "$dir/$name.csr"
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$names" >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/stored-ca.pem" -CAkey "$dir/stored-ca.key" \
        -CAcreateserial -days "$days" -extfile "$dir/$name.ext" -out "$dir/$name.pem"
}

# An HTTPS server answering every POST with 200, on a port of its own choosing; with a fourth
# argument it keeps connections open and appends each body to that file.
serve_https() {
    python3 - "$@" <<'PY'
import http.server, ssl, sys, threading
certificate, key, port_file = sys.argv[1:4]
bodies = sys.argv[4] if len(sys.argv) > 4 else None
lock = threading.Lock()
class Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if bodies:
            with lock, open(bodies, "ab") as out:
                out.write(body + b"\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        if not bodies:
            self.send_header("Connection", "close")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".new", "w") as out:
    out.write(str(server.server_address[1]))
import os
os.rename(port_file + ".new", port_file)
server.serve_forever()
PY
}

# start_server NAME [CERTIFICATE-NAME [BODIES-FILE]]
start_server() {
    local name=$1 certificate=${2:-$1} bodies=${3:-}
    timeout 600 bash -c "$(declare -f serve_https); serve_https $dir/$certificate.pem $dir/$certificate.key $dir/$name.port $bodies" \
        </dev/null >"$dir/$name.log" 2>&1 &
    # $! is the timeout, which passes a kill on to the server.
    echo $! >"$dir/$name.pid"
    for _ in $(seq 100); do
        [ -f "$dir/$name.port" ] && return
        sleep 0.1
    done
    echo "schannel-peer: the $name HTTPS server did not start (see $dir/$name.log)" >&2
    exit 1
}

case $action in
start)
    stop
    rm -rf "$dir"
    mkdir -p "$dir"
    for name in stored unstored; do
        make_certificates "$name" >"$dir/openssl.log" 2>&1 \
            || { echo "schannel-peer: openssl could not make the $name certificates" >&2; exit 1; }
        start_server "$name"
    done
    start_server recording stored "$dir/recording.bodies"
    # For the failure lines: an expired certificate and one for another host, both of the CA
    # the tests trust.
    sign_with_stored_ca expired -1 DNS:localhost,IP:127.0.0.1 >>"$dir/openssl.log" 2>&1 \
        && sign_with_stored_ca elsewhere 1 DNS:elsewhere.invalid >>"$dir/openssl.log" 2>&1 \
        || { echo "schannel-peer: openssl could not make the expired and elsewhere certificates" >&2; exit 1; }
    start_server expired
    start_server elsewhere
    ;;
stop) stop ;;
*) echo "usage: schannel-peer.sh start|stop DIR" >&2; exit 2 ;;
esac
