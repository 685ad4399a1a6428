#!/usr/bin/env bash
# DrevixUpdate bringing installed release trees to a new release over an
# emulated wide-area link, side by side with what people use for it: rsync
# from an rsync daemon, and the new release's .tar.xz piped through xz and
# tar. Every tool goes through the same link (../shared/tools/linkproxy.py,
# `set 50 20`: 50 ms each way, 20 Mbit/s), which counts the bytes it carries.
#
#   bench/update_bench.sh [BUILD_DIR]       (default $BUILD_DIR, else build/)
#
# Cases ($CASES, one "NAME OLD" a line, to run fewer): pdfjs-dist 6.4.299
# -> 6.5.438, 6.3.289 -> 6.5.438 and a first install of 6.5.438 (OLD
# "none"); typescript 5.9.2 -> 5.9.3. Trees in $TREES (default
# bench/corpus/trees, from bench/fetch_corpus.sh --trees). Each product's
# site holds the new release, one patch file made by `add --tree` of all
# its old releases and a bundle from each (`release --from`), served by
# nginx (started here on 127.0.0.1 with a private prefix: HTTP/1.1 with
# keep-alive and ranges, and HTTPS with HTTP/2 and a throwaway self-signed
# certificate). Tools, per case:
#   ours http    DrevixUpdate over http://
#   ours https   DrevixUpdate over https:// (HTTP/2), with --cacert
#   rsync        rsync -az --delete --checksum from an rsync daemon (127.0.0.1)
#   tar.xz       curl | xz -d | tar -x of the new release's .tar.xz (xz -9)
# Reported: the median of $RUNS (default 3) wall times and of the bytes over
# the link (both directions), and the ratios of ours to the smaller peer's
# bytes and to the faster peer's time. Every result is checked: ours with
# `DrevixTool check`, the peers' with diff -r. Not a test: nothing fails on
# a slow figure.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
runs=${RUNS:-3}
require_program "$build/DrevixUpdate"
require_program "$build/DrevixTool"
require_tool rsync rsync
require_tool minisign minisign
require_tool python3 python3
require_tool curl curl
require_tool xz xz-utils
require_tool openssl openssl
nginx=$(command -v nginx || echo /usr/sbin/nginx)
require_tool "$nginx" nginx
proxy=$repo/../shared/tools/linkproxy.py
[ -f "$proxy" ] || { echo "missing $proxy (the link emulator)" >&2; exit 2; }
trees=${TREES:-$repo/bench/corpus/trees}
if ! ls "$trees"/pdfjs-dist/*/ "$trees"/typescript/*/ >/dev/null 2>&1; then
  echo "no release trees in $trees; fetch them: bench/fetch_corpus.sh --trees" >&2
  exit 2
fi

scratch=$(mktemp -d /var/tmp/drevix-update-bench.XXXXXX)
# nginx's workers may run as another user: they read the site through here.
chmod 0755 "$scratch"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Free ports on 127.0.0.1, below the range the system hands out to outgoing
# connections (which anything on the machine may take meanwhile): nginx
# http, nginx https, rsync, the link's three routes to them and its control.
read -r httpPort httpsPort rsyncPort linkHttp linkHttps linkRsync control < <(python3 -c '
import random, socket
ports = []
while len(ports) < 7:
    port = random.randrange(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    if port not in ports: ports.append(port)
print(*ports)')

wait_port() {  # port: until something listens there (10 s at most)
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  exit 1
}

link() {  # command: one line to the link's control port; its JSON answer
  python3 -c "
import socket, sys
s = socket.create_connection(('127.0.0.1', $control))
s.sendall(sys.argv[1].encode() + b'\n')
print(s.makefile().readline().strip())" "$1"
}

link_bytes() {  # the bytes the link carried since its last reset, both ways
  link stats | python3 -c 'import json, sys; a = json.load(sys.stdin); print(a["up"] + a["down"])'
}

# The site: per product, the new release, the patch file from all old ones
# and a bundle made from each of them.
site=$scratch/site
mkdir -p "$site" "$scratch/nginx/logs" "$scratch/nginx/tmp"
minisign -G -W -p "$scratch/key.pub" -s "$scratch/key.sec" >/dev/null
newest() { ls "$trees/$1" | sort -V | tail -n 1; }
for name in pdfjs-dist typescript; do
  new=$(newest "$name")
  oldDirs=()
  while read -r old; do oldDirs+=("$trees/$name/$old"); done < <(ls "$trees/$name" | sort -V | head -n -1)
  "$build/DrevixTool" add -q --tree "$scratch/$name.patch" "${oldDirs[@]}" "$trees/$name/$new"
  fromArgs=()
  for old in "${oldDirs[@]}"; do fromArgs+=(--from "$old"); done
  "$build/DrevixTool" release -q --product "$name" --name "$new" --seq 1 --sign "$scratch/key.sec" \
    "${fromArgs[@]}" "$site/$name" "$trees/$name/$new" "$scratch/$name.patch"
  tar -C "$trees/$name/$new" -cf - . | xz -9 -T1 >"$site/$name-$new.tar.xz"
done
chmod -R a+rX "$site"

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$scratch/cert.key" -out "$scratch/cert.pem" 2>/dev/null
cat >"$scratch/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $scratch/nginx/tmp/body;
  proxy_temp_path $scratch/nginx/tmp/proxy;
  fastcgi_temp_path $scratch/nginx/tmp/fastcgi;
  uwsgi_temp_path $scratch/nginx/tmp/uwsgi;
  scgi_temp_path $scratch/nginx/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$httpPort;
    root $site;
  }
  server {
    listen 127.0.0.1:$httpsPort ssl http2;
    ssl_certificate $scratch/cert.pem;
    ssl_certificate_key $scratch/cert.key;
    http2_max_concurrent_streams 128;
    root $site;
  }
}
EOF
"$nginx" -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -g 'daemon off;' 2>>"$scratch/nginx/logs/error.log" &
pids+=($!)

cat >"$scratch/rsyncd.conf" <<EOF
use chroot = no
address = 127.0.0.1
port = $rsyncPort
pid file = $scratch/rsyncd.pid
log file = $scratch/rsyncd.log
uid = $(id -un)
gid = $(id -gn)
EOF
for name in pdfjs-dist typescript; do
  printf '[%s]\n  path = %s\n  read only = yes\n' "$name" "$trees/$name/$(newest "$name")" >>"$scratch/rsyncd.conf"
done
rsync --daemon --no-detach --config="$scratch/rsyncd.conf" &
pids+=($!)

python3 "$proxy" --control "$control" --route "$linkHttp:$httpPort" --route "$linkHttps:$httpsPort" \
  --route "$linkRsync:$rsyncPort" &
pids+=($!)
for port in "$httpPort" "$httpsPort" "$rsyncPort" "$control"; do wait_port "$port"; done
link "set 50 20" >/dev/null

# run TOOL NAME OLD: one run of a tool over the link, from OLD ("none": a
# first install) to NAME's newest release; appends its wall seconds and link
# bytes to $scratch/TOOL.time and TOOL.bytes, and checks its result.
run() {
  local tool=$1 name=$2 old=$3 new dest=$scratch/dest start end
  new=$(newest "$name")
  rm -rf "$dest" "$scratch/state"
  if [ "$old" != none ] && [ "$tool" != tar.xz ]; then cp -a "$trees/$name/$old" "$dest"; fi
  [ "$tool" = tar.xz ] && mkdir "$dest"
  link reset >/dev/null
  start=$EPOCHREALTIME
  case $tool in
    http) "$build/DrevixUpdate" -q --adopt -k "$scratch/key.pub" --state "$scratch/state" \
            "http://127.0.0.1:$linkHttp/$name" "$dest" ;;
    https) "$build/DrevixUpdate" -q --adopt -k "$scratch/key.pub" --state "$scratch/state" --cacert "$scratch/cert.pem" \
             "https://127.0.0.1:$linkHttps/$name" "$dest" ;;
    rsync) rsync -az --delete --checksum "rsync://127.0.0.1:$linkRsync/$name/" "$dest/" ;;
    tar.xz) curl -sSf "http://127.0.0.1:$linkHttp/$name-$new.tar.xz" | xz -d | tar -x -C "$dest" ;;
  esac
  end=$EPOCHREALTIME
  link_bytes >>"$scratch/$tool.bytes"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }' >>"$scratch/$tool.time"
  case $tool in
    http | https) "$build/DrevixTool" check -k "$scratch/key.pub" "$site/$name" "$dest" >/dev/null ;;
    *) diff -r --no-dereference "$dest" "$trees/$name/$new" >/dev/null ;;
  esac
}

tools=(http https rsync tar.xz)
printf '%-34s' "case (median of $runs)"
for tool in "${tools[@]}"; do printf ' %13s %8s' "$tool B" "s"; done
printf ' %9s %9s %9s %9s\n' "http/B" "http/s" "https/B" "https/s"
# $CASES: the cases run, "NAME OLD" a line (OLD "none": a first install).
cases=${CASES:-$'pdfjs-dist 6.4.299\npdfjs-dist 6.3.289\npdfjs-dist none\ntypescript 5.9.2'}
mapfile -t caseLines <<<"$cases"
for caseLine in "${caseLines[@]}"; do
  read -r name old <<<"$caseLine"
  rm -f "$scratch"/*.time "$scratch"/*.bytes
  for _ in $(seq "$runs"); do
    for tool in "${tools[@]}"; do run "$tool" "$name" "$old"; done
  done
  label="$name $old -> $(newest "$name")"
  [ "$old" = none ] && label="$name $(newest "$name") first install"
  printf '%-34s' "$label"
  for tool in "${tools[@]}"; do
    printf ' %13s %8.3f' "$(median "$scratch/$tool.bytes")" "$(median "$scratch/$tool.time")"
  done
  peerBytes=$(printf '%s\n' "$(median "$scratch/rsync.bytes")" "$(median "$scratch/tar.xz.bytes")" | sort -g | head -n 1)
  peerTime=$(printf '%s\n' "$(median "$scratch/rsync.time")" "$(median "$scratch/tar.xz.time")" | sort -g | head -n 1)
  for tool in http https; do
    printf ' %9s %9s' "$(ratio "$(median "$scratch/$tool.bytes")" "$peerBytes")" \
      "$(ratio "$(median "$scratch/$tool.time")" "$peerTime")"
  done
  echo
done
echo "ratios: ours over the smaller peer's bytes and the faster peer's time; goal: below 1"
