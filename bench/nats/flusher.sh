#!/usr/bin/env bash
# The NATS transport's flusher choice, measured through the module with the
# benchmark harness (vexa_bench_module: SyncSend round trips, publication
# latency and Publish to subscriber rates) over a nats-server on a free
# loopback port, once with the client's default flusher
# (TAVROVEXAC_SEND_ASAP=0) and once writing each publication at once
# (TAVROVEXAC_SEND_ASAP=1).
#   bench/nats/flusher.sh [preset, default: default]
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:-default}
bin=build/$preset/bin
cmake --build --preset "$preset" --target vexa_bench_module vexaep tavrovexac >/dev/null

server=$(command -v nats-server || echo /usr/sbin/nats-server)
dir=$(mktemp -d /tmp/vexa-natsbench.XXXXXX)
# Port -1: the server picks a free one and says which in its log.
"$server" -a 127.0.0.1 -p -1 >"$dir/nats.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 200); do grep -q "Listening for client connections" "$dir/nats.log" && break; sleep 0.05; done
port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/nats.log" | head -1)

# The harness makes its own private install of the stand-in library.
export TAVROVEXAC_URL="nats://127.0.0.1:$port"
for asap in 0 1; do
  echo "=== TAVROVEXAC_SEND_ASAP=$asap (over NATS) ==="
  TAVROVEXAC_SEND_ASAP=$asap "$bin/vexa_bench_module" --transport NATS --quick latency sync pubsub
done
