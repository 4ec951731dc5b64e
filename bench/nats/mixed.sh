#!/usr/bin/env bash
# SyncSend round trips between a Linux host and a Windows host (the 32-bit
# build's vexahost.exe under Wine) over one nats-server on a free loopback
# port, for each pair of sides. A call's time is that of `request --count
# N+1` less that of `request --count 1` (the host's start and stop), over N.
#   bench/nats/mixed.sh [N, default 1000]
# Needs the default and mingw-i686 builds (scripts/setup mingw first).
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-1000}
cmake --build --preset default --target vexahost vexaep tavrovexac >/dev/null
cmake --build --preset mingw-i686 --target vexahost vexaep tavrovexac >/dev/null

server=$(command -v nats-server || echo /usr/sbin/nats-server)
dir=$(mktemp -d /tmp/vexa-mixedbench.XXXXXX)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap stop_all EXIT
"$server" -a 127.0.0.1 -p -1 >"$dir/nats.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "Listening for client connections" "$dir/nats.log" && break; sleep 0.05; done
port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/nats.log" | head -1)
export TAVROVEXAC_URL="nats://127.0.0.1:$port"

# Linux side: a private install named by a registry file.
mkdir -m 0700 "$dir/sentinel"
install -m 0755 build/default/lib/tavrovexac.dll "$dir/sentinel/tavrovexac.dll"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe]\n"Path"="%s"\n' "$dir" >"$dir/registry.reg"
export VEXAEP_REGISTRY="$dir/registry.reg"
# Windows side: a product folder in the build tree, named in the registry of
# a Wine prefix of its own.
win=build/mingw-i686/bench-install
mkdir -p "$win/sentinel"
cp build/mingw-i686/lib/tavrovexac.dll "$win/sentinel/tavrovexac.dll"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe]\r\n"Path"="V:\\\\build\\\\mingw-i686\\\\bench-install"\r\n' >"$win/registry.reg"
export VEXA_WINEPREFIX=$PWD/build/mingw-i686/wineprefix-bench
cmake/wine-run regedit /S 'V:\build\mingw-i686\bench-install\registry.reg'

host() {  # SIDE ARGS...
  local side=$1
  shift
  if [[ $side == Linux ]]; then
    build/default/bin/vexahost --module-log "$dir/$side.log" "$@"
  else
    cmake/wine-run "$PWD/build/mingw-i686/bin/vexahost.exe" \
      --module-log 'V:\build\mingw-i686\bench-install\host.log' "$@"
  fi
}
ms_of() {  # ARGS...: milliseconds the command takes
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

service="{5E6F7081-92A3-4B4C-8D5E-6F708192A3B4}"
printf '| requester | responder | ms per SyncSend (3 runs) |\n|---|---|---|\n'
for responder in Linux Windows; do
  host "$responder" serve "$service" --count 1000000 --timeout 600000 >"$dir/serve.out" 2>&1 &
  serve_pid=$!
  pids+=("$serve_pid")
  for _ in $(seq 1200); do grep -aq "serving" "$dir/serve.out" && break; sleep 0.05; done
  for requester in Linux Windows; do
    figures=()
    for _ in 1 2 3; do
      one=$(ms_of host "$requester" request "$service" ping --count 1)
      many=$(ms_of host "$requester" request "$service" ping --count $((n + 1)))
      figures+=("$(awk -v a="$many" -v b="$one" -v n="$n" 'BEGIN { printf "%.3f", (a - b) / n }')")
    done
    printf '| %s | %s | %s |\n' "$requester" "$responder" "${figures[*]}"
  done
  kill "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
done
