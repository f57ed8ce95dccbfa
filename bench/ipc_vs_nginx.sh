#!/usr/bin/env bash
# Loads the local API server (ipc_bench_server, /api/status with the token) and nginx
# serving a static file of the same size, with h2load (HTTP/2 cleartext, prior knowledge)
# and wrk (HTTP/1.1), and prints requests per second and error counts for each.
# A benchmark run by hand, not a test. Everything stays on 127.0.0.1; every run is bounded
# in time; the processes started here are ended on exit.
#
# Usage: bench/ipc_vs_nginx.sh
#   BUILD    build directory (default: build-bench in the source tree)
#   JOBS     ninja parallelism for building ipc_bench_server (default 3)
#   WORKERS  worker threads of our server and worker processes of nginx (default 4)
# Exits non-zero when our server shows any error or non-2xx answer.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD:-$root/build-bench}
jobs=${JOBS:-3}
workers=${WORKERS:-4}
nginx_bin=/usr/sbin/nginx
export NO_COLOR=1 no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

# --- tools -----------------------------------------------------------------------------
missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
[[ -x $nginx_bin ]] || missing+=(nginx)
command -v h2load >/dev/null 2>&1 || missing+=(nghttp2-client)
command -v curl >/dev/null 2>&1 || missing+=(curl)
if ((${#missing[@]})); then
  echo "== installing ${missing[*]}"
  apt_install() {
    DEBIAN_FRONTEND=noninteractive timeout 900 apt-get -o DPkg::Lock::Timeout=600 -qq -y \
      --no-install-recommends install "${missing[@]}"
  }
  # A fresh machine's package lists may be empty or old: update once, then try again.
  apt_install || { timeout 600 apt-get -o DPkg::Lock::Timeout=600 -qq update && apt_install; }
fi

# --- build -------------------------------------------------------------------------------
echo "== building ipc_bench_server in $build"
timeout 600 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTO_BUILD_BENCH=ON >/dev/null
timeout 1800 ninja -C "$build" -j"$jobs" ipc_bench_server >/dev/null
server_bin=$build/bench/ipc_bench_server

# --- processes and clean-up --------------------------------------------------------------
work=$(mktemp -d /tmp/zelto-ipc-bench-XXXXXX)
server_pid=""
nginx_pid=""

stop_process() {  # pid: TERM, up to 5 s to end, then KILL
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
clean_up() {
  stop_process "$server_pid"
  stop_process "$nginx_pid"
  rm -rf "$work"
}
trap clean_up EXIT
trap 'exit 130' INT TERM

token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

# --- our server ---------------------------------------------------------------------------
# Port 0: the system chooses, and the listening line names the port.
ZELTO_BENCH_TOKEN=$token ZELTO_WORKER_THREADS=$workers \
  "$server_bin" 0 "$work/log/agent.log" >"$work/server.out" 2>&1 &
server_pid=$!
ipc_port=""
for _ in $(seq 100); do
  ipc_port=$(sed -n 's/.*IPC server listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out")
  [[ -n $ipc_port ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $ipc_port ]]; then
  echo "ipc_bench_server did not start:" >&2
  cat "$work/server.out" >&2
  exit 1
fi

ipc_url=http://127.0.0.1:$ipc_port/api/status
curl -sS --max-time 5 -o "$work/status.json" -H "x-agent-token: $token" "$ipc_url"
body_size=$(wc -c <"$work/status.json")
echo "== our server on 127.0.0.1:$ipc_port; /api/status body: $body_size bytes"
cat "$work/status.json"
echo

# --- nginx ---------------------------------------------------------------------------------
# Two free loopback ports: nginx 1.22 serves either HTTP/2 prior knowledge or HTTP/1.1 on a
# cleartext port, not both.
read -r h2_port h1_port < <(/usr/bin/python3 -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')

mkdir -p "$work/nginx/www/api" "$work/nginx/logs" "$work/nginx/temp"
cp "$work/status.json" "$work/nginx/www/api/status"
# nginx started as root runs its workers as nobody: they must be able to read the file.
chmod 755 "$work" "$work/nginx" "$work/nginx/www" "$work/nginx/www/api"
chmod 644 "$work/nginx/www/api/status"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$h2_port http2;
    listen 127.0.0.1:$h1_port;
    root $work/nginx/www;
    location = /api/status { default_type application/json; }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
  >"$work/nginx.out" 2>&1 &
nginx_pid=$!
nginx_ready=""
for _ in $(seq 100); do
  if curl -sf --max-time 1 -o /dev/null "http://127.0.0.1:$h1_port/api/status"; then nginx_ready=1; break; fi
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $nginx_ready ]]; then
  echo "nginx did not start:" >&2
  cat "$work/nginx.out" "$work/nginx/logs/error.log" >&2 2>/dev/null || true
  exit 1
fi
echo "== nginx on 127.0.0.1:$h2_port (HTTP/2) and 127.0.0.1:$h1_port (HTTP/1.1), $workers workers"

# --- load ----------------------------------------------------------------------------------
rows=()
our_errors=0

run_h2load() {  # name url
  local name=$1 url=$2 out=$work/h2load-$1.txt
  echo "== h2load -c 64 -n 200000 -m 10 against $name"
  timeout 180 h2load -c 64 -n 200000 -m 10 -H "x-agent-token: $token" "$url" >"$out" 2>&1 || true
  sed -n '/^finished in/,/^status codes/p' "$out"
  local rps done_ ok failed errored timeouts
  rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$out")
  done_=$(sed -n 's/^requests: .* \([0-9]*\) done.*/\1/p' "$out")
  failed=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' "$out")
  errored=$(sed -n 's/^requests: .* \([0-9]*\) errored.*/\1/p' "$out")
  timeouts=$(sed -n 's/^requests: .* \([0-9]*\) timeout.*/\1/p' "$out")
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$out")
  if [[ -z $rps || -z $ok ]]; then  # h2load did not finish: count every request as failed
    rps=0 done_=0 ok=0 failed=0 errored=0 timeouts=0
    cat "$out"
  fi
  local non2xx=$((done_ - ok)) errors=$((failed + errored + timeouts + 200000 - done_))
  rows+=("$(printf '%-18s %-8s %12s %10s %8s' "$name" h2load "$rps" "$non2xx" "$errors")")
  [[ $name == zelto-ipc ]] && our_errors=$((our_errors + non2xx + errors))
  return 0
}

run_wrk() {  # name url
  local name=$1 url=$2 out=$work/wrk-$1.txt
  echo "== wrk -c 64 -t 4 -d 10s against $name"
  timeout 60 wrk -c 64 -t 4 -d 10s --timeout 5s -H "x-agent-token: $token" "$url" >"$out" 2>&1 || true
  sed -n '/Requests\/sec/p;/Socket errors/p;/Non-2xx/p;/requests in/p' "$out"
  local rps non2xx errors
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$out")
  non2xx=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$out")
  errors=$(sed -n 's/^ *Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/\1 \2 \3 \4/p' "$out" |
    awk '{ print $1 + $2 + $3 + $4 }')
  non2xx=${non2xx:-0}
  errors=${errors:-0}
  if [[ -z $rps ]]; then  # wrk did not finish
    rps=0 errors=1
    cat "$out"
  fi
  rows+=("$(printf '%-18s %-8s %12s %10s %8s' "$name" wrk "$rps" "$non2xx" "$errors")")
  [[ $name == zelto-ipc ]] && our_errors=$((our_errors + non2xx + errors))
  return 0
}

run_h2load zelto-ipc "$ipc_url"
run_h2load nginx "http://127.0.0.1:$h2_port/api/status"
run_wrk zelto-ipc "$ipc_url"
run_wrk nginx "http://127.0.0.1:$h1_port/api/status"

echo
echo "== /api/status, $body_size-byte body, $workers workers each, $(nproc) cores"
printf '%-18s %-8s %12s %10s %8s\n' server tool requests/s non-2xx errors
printf '%s\n' "${rows[@]}"

if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "ipc_bench_server ended during the run:" >&2
  cat "$work/server.out" >&2
  exit 1
fi
if ((our_errors > 0)); then
  echo "our server answered $our_errors requests with an error or non-2xx status" >&2
  exit 1
fi
