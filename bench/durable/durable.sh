#!/usr/bin/env bash
# The cost of durability, measured through the module: publication to
# subscriber p50 and throughput with the core bus and with the durable bus
# (TAVROVEXAC_DURABLE=1), next to raw JetStream publication with
# acknowledgement, all on one nats-server with JetStream (file storage in a
# temporary folder) on a free loopback port. Prints a Markdown table.
#   bench/durable/durable.sh [preset, default: release] [messages, default: 2000]
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:-release}
count=${2:-2000}
[[ -d build/$preset ]] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j 4 --target vexa_bench_durable tavrovexac vexaep >/dev/null

server=$(command -v nats-server || echo /usr/sbin/nats-server)
dir=$(mktemp -d /tmp/vexa-durablebench.XXXXXX)
# Port -1: the server picks a free one and says which in its log.
"$server" -a 127.0.0.1 -p -1 -js -sd "$dir/store" >"$dir/nats.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 200); do grep -q "Listening for client connections" "$dir/nats.log" && break; sleep 0.05; done
port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/nats.log" | head -1)
"build/$preset/bin/vexa_bench_durable" "nats://127.0.0.1:$port" "$count"
