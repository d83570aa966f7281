#!/usr/bin/env bash
# Compares kvget with aria2c (same number of connections, -k1M) and single-stream curl on a
# private nginx on 127.0.0.1: 1 GiB without a rate limit, 200 MiB with limit_rate 8m per
# connection, and the bytes fetched again when a download is killed (-9) halfway and resumed.
# Wall time, CPU time (user + system) and peak resident memory are medians of RUNS runs and are
# quoted as ratios to aria2c measured in the same run.
#
# Unhealthy networks, one run each, kvget with its default settings and aria2c with the 1-MiB
# pieces it gets everywhere here, both with CONN connections (servers.py plays the peers):
#   perconn   100 MB through a relay that caps each TCP connection at 4 MB/s (limit: 3.125 s)
#   flaky     30 MB from a server that cuts every answer after a pseudo-random 0.1-2 MiB
#   slowlink  20 MiB through a relay that limits each connection to 100 KB/s
#   norange   6 MB from a server that ignores Range, through a 200 KB/s relay
#
#   bench/download/run.sh [path/to/kvget]
#   RUNS=5 CONN=8 SLICE=1048576 KVGET_EXTRA="--slice-num 8" BENCH_DIR=/tmp/somewhere bench/download/run.sh
#   CASES="flaky slowlink" bench/download/run.sh     # only these cases
#   (cases: unlimited limited refetch perconn flaky slowlink norange; TIMEOUT=600 caps each run)
#
# nginx's limit_rate holds per request and lets the first second of every request pass at full
# speed, so a request per slice is hardly slowed; KVGET_EXTRA="--slice-num 8" (one request per
# connection, as aria2c makes them) shows the engine where the cap bites.
set -euo pipefail

KVGET=${1:-$(dirname "$0")/../../build/tools/kvget/kvget}
KVGET=$(readlink -f "$KVGET")
RUNS=${RUNS:-5}
CONN=${CONN:-8}
KVGET_EXTRA=${KVGET_EXTRA:-}
SLICE=${SLICE:-1048576}
CASES=${CASES:-unlimited limited refetch perconn flaky slowlink norange}
TIMEOUT=${TIMEOUT:-600}
SERVERS=$(readlink -f "$(dirname "$0")/servers.py")
want() { case " $CASES " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
for tool in nginx aria2c curl /usr/bin/time awk python3 timeout; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bootstrap.sh installs it)" >&2; exit 1; }
done
[ -x "$KVGET" ] || { echo "kvget not found at $KVGET (build the project first)" >&2; exit 1; }

WORK=$(mktemp -d "${BENCH_DIR:-/tmp}/kvbench-XXXXXX")
NGINX_PID=""
HELPER_PIDS=()
cleanup() {
  set +e  # stop everything even when one of them is gone already
  for pid in "${HELPER_PIDS[@]}" $NGINX_PID; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www/fast" "$WORK/www/slow" "$WORK/tmp" "$WORK/logs" "$WORK/out"
echo "preparing files in $WORK" >&2
BIG_MD5="" MID_MD5=""
if want unlimited; then
  head -c 1073741824 /dev/urandom > "$WORK/www/fast/big.bin"
  BIG_MD5=$(md5sum < "$WORK/www/fast/big.bin" | cut -d' ' -f1)
fi
if want limited || want refetch; then
  head -c 209715200 /dev/urandom > "$WORK/www/slow/mid.bin"
  MID_MD5=$(md5sum < "$WORK/www/slow/mid.bin" | cut -d' ' -f1)
fi
declare -A CASE_BYTES=([perconn]=100000000 [flaky]=30000000 [slowlink]=20971520 [norange]=6000000)
for c in perconn flaky slowlink norange; do
  want "$c" && head -c "${CASE_BYTES[$c]}" /dev/urandom > "$WORK/www/fast/$c.bin"
done

PORT=$(( 20000 + RANDOM % 20000 ))
{
  [ "$(id -u)" = 0 ] && echo "user root;"
  cat <<CONF
worker_processes 1;
error_log $WORK/logs/error.log;
pid $WORK/nginx.pid;
events { worker_connections 1024; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $WORK/logs/access.log bytes;
  client_body_temp_path $WORK/tmp; proxy_temp_path $WORK/tmp; fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
    location /slow/ { limit_rate 8m; }
  }
}
CONF
} > "$WORK/nginx.conf"
nginx -p "$WORK" -c "$WORK/nginx.conf" -g "daemon off;" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/slow/none" && break; sleep 0.05; done
cat "$WORK/www/fast/"* "$WORK/www/slow/"* > /dev/null 2>&1 || true  # in the page cache

# helper ARGS...: starts servers.py in the background on a fresh port, kept in HELPER_PORT (not
# through $(...): the helper must be a child of this shell, which stops it at the end).
NEXT_PORT=$(( PORT + 1 ))
HELPER_PORT=""
helper() {
  HELPER_PORT=$NEXT_PORT
  NEXT_PORT=$(( NEXT_PORT + 1 ))
  python3 "$SERVERS" "$1" "$HELPER_PORT" "${@:2}" >/dev/null 2>"$WORK/logs/helper-$HELPER_PORT.log" &
  HELPER_PIDS+=($!)
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$HELPER_PORT") 2>/dev/null && return 0; sleep 0.05; done
  echo "servers.py $1 did not start: $(cat "$WORK/logs/helper-$HELPER_PORT.log")" >&2
  exit 1
}

# tool URL OUTPUT: the command line of each tool.
command_of() {
  local tool=$1 url=$2 out=$3
  case $tool in
    kvget) echo "$KVGET --threads $CONN --slice-size $SLICE $KVGET_EXTRA $url $out" ;;
    aria2c) echo "aria2c -x$CONN -s$CONN -k1M --file-allocation=none --auto-save-interval=1 -c --allow-overwrite=true \
--auto-file-renaming=false --console-log-level=error --summary-interval=0 --download-result=hide -d $(dirname "$out") -o $(basename "$out") $url" ;;
    curl) echo "curl -s -o $out $url" ;;
    # The unhealthy-network cases: default settings besides the number of connections.
    kvget-default) echo "$KVGET --threads $CONN $url $out" ;;
    aria2c-default) echo "aria2c -x$CONN -s$CONN -k1M --file-allocation=none --allow-overwrite=true \
--auto-file-renaming=false --console-log-level=error --summary-interval=0 --download-result=hide -d $(dirname "$out") -o $(basename "$out") $url" ;;
  esac
}

reset_out() {
  rm -f "$WORK/out/"* 2>/dev/null || true
  sync
}

# measure tool url md5: prints "wall cpu rss_kib" of one complete run.
measure() {
  local tool=$1 url=$2 md5=$3 out="$WORK/out/file.bin"
  reset_out
  /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S %M" $(command_of "$tool" "$url" "$out") >/dev/null 2>&1
  local stats got
  stats=$(tail -1 "$WORK/time.txt")
  got=$(md5sum < "$out" | cut -d' ' -f1)
  [ "$got" = "$md5" ] || { echo "$tool produced a wrong file" >&2; exit 1; }
  echo "$stats" | awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A WALL CPU RSS
scenario() {
  local name=$1 url=$2 md5=$3
  for tool in kvget aria2c curl; do : > "$WORK/$name.$tool"; done
  for run in $(seq "$RUNS"); do
    for tool in kvget aria2c curl; do
      measure "$tool" "$url" "$md5" >> "$WORK/$name.$tool"
    done
    echo "  $name run $run done" >&2
  done
  for tool in kvget aria2c curl; do
    WALL[$name.$tool]=$(awk '{print $1}' "$WORK/$name.$tool" | median)
    CPU[$name.$tool]=$(awk '{print $2}' "$WORK/$name.$tool" | median)
    RSS[$name.$tool]=$(awk '{print $3}' "$WORK/$name.$tool" | median)
  done
}

body_bytes() {  # bytes of the file's body sent so far
  awk -v f="$1" '$1 == f { s += $3 } END { printf "%.0f\n", s }' "$WORK/logs/access.log"
}

# Kill -9 once half of the file is on disk, run again to completion; bytes fetched beyond the
# file size.
refetch() {
  local tool=$1 url=$2 md5=$3 path=$4 size=$5 out="$WORK/out/file.bin"
  reset_out
  local before after
  before=$(body_bytes "$path")
  $(command_of "$tool" "$url" "$out") >/dev/null 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    local blocks
    blocks=$(stat -c %b "$out" 2>/dev/null || echo 0)
    [ $(( blocks * 512 )) -ge $(( size / 2 )) ] && break
    sleep 0.01
  done
  if ! kill -9 "$pid" 2>/dev/null; then echo "$tool finished before it could be killed" >&2; fi
  wait "$pid" 2>/dev/null || true
  sleep 0.2  # nginx logs the cut requests
  $(command_of "$tool" "$url" "$out") >/dev/null 2>&1
  [ "$(md5sum < "$out" | cut -d' ' -f1)" = "$md5" ] || { echo "$tool resumed to a wrong file" >&2; exit 1; }
  sleep 0.2
  after=$(body_bytes "$path")
  echo "  $tool: $(( after - before )) body bytes for a file of $size" >&2
  echo $(( after - before - size ))
}

if want unlimited; then
  echo "1 GiB, no rate limit, $CONN connections, $RUNS runs" >&2
  scenario unlimited "http://127.0.0.1:$PORT/fast/big.bin" "$BIG_MD5"
fi
if want limited; then
  echo "200 MiB, limit_rate 8m per connection, $CONN connections, $RUNS runs" >&2
  scenario limited "http://127.0.0.1:$PORT/slow/mid.bin" "$MID_MD5"
fi

if want refetch; then
  echo "kill -9 at half of the limited file, then resume, $RUNS runs" >&2
  : > "$WORK/refetch.kvget"
  : > "$WORK/refetch.aria2c"
  for run in $(seq "$RUNS"); do
    for tool in kvget aria2c; do
      refetch "$tool" "http://127.0.0.1:$PORT/slow/mid.bin" "$MID_MD5" /slow/mid.bin 209715200 >> "$WORK/refetch.$tool"
    done
  done
fi

# once tool url md5: "wall result" of one run with default settings; result is "ok", "exit N"
# or "wrong file".
once() {
  local tool=$1 url=$2 md5=$3 out="$WORK/out/file.bin" rc=0
  reset_out
  /usr/bin/time -o "$WORK/time.txt" -f "%e %U %S %M" timeout "$TIMEOUT" $(command_of "$tool-default" "$url" "$out") \
    >/dev/null 2>&1 || rc=$?
  local wall result=ok
  wall=$(tail -1 "$WORK/time.txt" | awk '{ printf "%.2f", $1 }')
  if [ "$rc" != 0 ]; then result="exit $rc"
  elif [ "$(md5sum < "$out" | cut -d' ' -f1)" != "$md5" ]; then result="wrong file"; fi
  echo "$wall $result"
}

declare -A HARD
hard_case() {
  local name=$1 url=$2 md5=$3
  echo "$name: ${CASE_BYTES[$name]} bytes, $CONN connections, one run each" >&2
  for tool in kvget aria2c; do
    HARD[$name.$tool]=$(once "$tool" "$url" "$md5")
    echo "  $tool: ${HARD[$name.$tool]}" >&2
  done
}
md5_of() { md5sum < "$WORK/www/fast/$1.bin" | cut -d' ' -f1; }
if want perconn; then
  helper relay "$PORT" 4000000
  hard_case perconn "http://127.0.0.1:$HELPER_PORT/fast/perconn.bin" "$(md5_of perconn)"
fi
if want flaky; then
  helper http "$WORK/www/fast" flaky 7
  hard_case flaky "http://127.0.0.1:$HELPER_PORT/flaky.bin" "$(md5_of flaky)"
fi
if want slowlink; then
  helper relay "$PORT" 100000
  hard_case slowlink "http://127.0.0.1:$HELPER_PORT/fast/slowlink.bin" "$(md5_of slowlink)"
fi
if want norange; then
  helper http "$WORK/www/fast" norange
  helper relay "$HELPER_PORT" 200000
  hard_case norange "http://127.0.0.1:$HELPER_PORT/norange.bin" "$(md5_of norange)"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
if want unlimited || want limited || want refetch; then
  echo
  echo "kvget: $(command_of kvget URL OUT)"
  echo "aria2c: $(command_of aria2c URL OUT)"
  echo "curl: $(command_of curl URL OUT)"
  echo
  printf "%-10s %-7s %9s %9s %10s   %s\n" scenario tool wall_s cpu_s rss_kib "ratios to aria2c (wall cpu rss)"
  for name in unlimited limited; do
    want "$name" || continue
    for tool in kvget aria2c curl; do
      printf "%-10s %-7s %9s %9s %10s   %s %s %s\n" "$name" "$tool" "${WALL[$name.$tool]}" "${CPU[$name.$tool]}" \
        "${RSS[$name.$tool]}" "$(ratio "${WALL[$name.$tool]}" "${WALL[$name.aria2c]}")" \
        "$(ratio "${CPU[$name.$tool]}" "${CPU[$name.aria2c]}")" "$(ratio "${RSS[$name.$tool]}" "${RSS[$name.aria2c]}")"
    done
  done
  echo
  for tool in kvget aria2c; do
    want refetch || break
    med=$(median < "$WORK/refetch.$tool")
    max=$(sort -g "$WORK/refetch.$tool" | tail -1)
    awk -v t="$tool" -v m="$med" -v x="$max" 'BEGIN { printf "refetched after kill -9  %-7s median %.1f MiB, max %.1f MiB\n", t, m / 1048576, x / 1048576 }'
  done
fi

if want perconn || want flaky || want slowlink || want norange; then
  echo
  echo "kvget: $(command_of kvget-default URL OUT)"
  echo "aria2c: $(command_of aria2c-default URL OUT)"
  printf "%-10s %-20s %-20s %s\n" case "kvget (wall, result)" "aria2c (wall, result)" "kvget / aria2c wall"
  for name in perconn flaky slowlink norange; do
    want "$name" || continue
    k=${HARD[$name.kvget]} a=${HARD[$name.aria2c]}
    printf "%-10s %-20s %-20s %s\n" "$name" "${k%% *}s ${k#* }" "${a%% *}s ${a#* }" "$(ratio "${k%% *}" "${a%% *}")"
  done
fi
