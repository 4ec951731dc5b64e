#!/usr/bin/env bash
# Draws the benchmark's figures with gnuplot (SVG):
#   latency.svg     distributions (cumulative) of publish-to-subscriber and
#                   SyncSend latency, 16 B, one in flight: in process, over
#                   NATS, and raw NATS beside them;
#   throughput.svg  deliveries per second against publishing threads, from
#                   the throughput tables of the results, with the throughput
#                   floor (the module's threads and waits alone) beside them;
#   scale.svg       the one-more costs and publish latency against live
#                   subscriptions, a point a decade (the scale section's
#                   scale-subscriptions.txt in SAMPLES_DIR).
#
#   bench/harness/plots.sh SAMPLES_DIR RESULTS_MD OUT_DIR
# SAMPLES_DIR holds the latency samples the harness writes when
# VEXA_BENCH_SAMPLES names it (one value a line, sorted). A figure whose data
# are missing is left out; without gnuplot nothing is drawn.
set -euo pipefail

samples=$1
results=$2
out=$3
command -v gnuplot >/dev/null || { echo "plots: no gnuplot, no figures" >&2; exit 0; }
tmp=$(mktemp -d /tmp/vexa-bench-plot-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# Sorted samples -> "value fraction" lines.
cdf() {
  awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; ++i) printf "%s %.5f\n", v[i], (NR > 1 ? (i - 1) / (NR - 1) : 1) }' "$1"
}

# One curve a sample file that exists: "file|title" pairs.
curves() {
  local first=1 entry file title
  for entry in "$@"; do
    file=${entry%%|*}
    title=${entry#*|}
    [[ -s "$samples/$file.txt" ]] || continue
    cdf "$samples/$file.txt" >"$tmp/$file.cdf"
    [[ $first -eq 1 ]] || printf ', '
    printf "'%s' using 1:2 with lines lw 2 title '%s'" "$tmp/$file.cdf" "$title"
    first=0
  done
}

publish=$(curves "in-process-publish-16-fan1|module, in process" \
  "nats-publish-16-fan1|module over NATS" "raw-nats-publish-16|raw NATS C client")
request=$(curves "in-process-request-16-threads1|module, in process" \
  "nats-request-16-threads1|module over NATS" "raw-nats-request-16|raw NATS request/reply")
if [[ -n "$publish" || -n "$request" ]]; then
  {
    echo "set terminal svg size 1100,450 dynamic font 'sans,11'"
    echo "set output '$out/latency.svg'"
    echo "set multiplot layout 1,2"
    echo "set logscale x; set grid; set key bottom right"
    echo "set xlabel 'latency, µs (log scale)'; set ylabel 'fraction of messages at or below'"
    echo "set yrange [0:1]"
    if [[ -n "$publish" ]]; then
      echo "set title 'Publish to subscriber, 16 B, one in flight'"
      echo "plot $publish"
    fi
    if [[ -n "$request" ]]; then
      echo "set title 'SyncSend round trip, 16 B, one requester'"
      echo "plot $request"
    fi
    echo "unset multiplot"
  } >"$tmp/latency.gp"
  gnuplot "$tmp/latency.gp"
fi

# Throughput rows: bus, payload, fan-out, threads, published, delivered/s.
awk -F'|' -v dir="$tmp" '
  /^### / { inThroughput = ($0 ~ /^### Publish to subscriber, throughput/) }
  inThroughput && /^\| (in-process|NATS) \|/ {
    for (i = 2; i <= 7; ++i) gsub(/^ +| +$/, "", $i)
    if ($3 != "16 B" && $3 != "1 KiB") next
    name = $2 "-" $3 "-fan" $4
    gsub(/ /, "", name)
    print $5, $7 >> (dir "/" name ".thr")
  }' "$results"
# Throughput floor rows: publishers, waits, messages, delivered/s; one line
# for each kind of wait.
awk -F'|' -v dir="$tmp" '
  /^### / { inFloor = ($0 ~ /^### Throughput floor/) }
  inFloor && /^\| [0-9]+ \|/ {
    gsub(/ /, "", $2); gsub(/ /, "", $5)
    kind = ($3 ~ /spin/) ? "spin" : "block"
    print $2, $5 >> (dir "/floor-" kind ".thr")
  }' "$results"
thr=""
if [[ -s "$tmp/floor-block.thr" ]]; then
  thr="'$tmp/floor-block.thr' using 1:2 with linespoints lw 2 dt 3 lc rgb 'black' title 'throughput floor: the module''s threads and waits alone, blocking at once'"
fi
if [[ -s "$tmp/floor-spin.thr" ]]; then
  thr="${thr:+$thr, }'$tmp/floor-spin.thr' using 1:2 with linespoints lw 2 dt 2 lc rgb 'gray40' title 'the same, waiting a moment without sleeping first'"
fi
for bus in in-process NATS; do
  for size in 16B 1KiB; do
    for fan in 1 8; do
      f="$tmp/$bus-$size-fan$fan.thr"
      [[ -s "$f" ]] || continue
      [[ -z "$thr" ]] || thr+=", "
      label="$bus, $([[ $size == 16B ]] && echo "16 B" || echo "1 KiB"), "
      label+=$([[ $fan == 1 ]] && echo "one subscriber" || echo "fan-out to $fan")
      dash=$([[ $bus == NATS ]] && echo 2 || echo 1)
      thr+="'$f' using 1:2 with linespoints lw 2 dt $dash title '$label'"
    done
  done
done
if [[ -n "$thr" ]]; then
  {
    echo "set terminal svg size 900,600 dynamic font 'sans,11'"
    echo "set output '$out/throughput.svg'"
    echo "set title 'Deliveries per second against publishing threads'"
    echo "set xlabel 'publishing threads'; set ylabel 'delivered messages per second'"
    echo "set logscale x 2; set xrange [0.8:10]; set xtics (1, 2, 4, 8); set grid"
    echo "set key below maxrows 4"
    echo "set yrange [0:*]"
    echo "plot $thr"
  } >"$tmp/throughput.gp"
  gnuplot "$tmp/throughput.gp"
fi

# Scale: live subscriptions, subscribe+unsubscribe, Receive+Unreceive, MR
# endpoint cycle, publish p50, publish p99 with churn (µs).
scale="$samples/scale-subscriptions.txt"
if [[ -s "$scale" ]]; then
  {
    echo "set terminal svg size 900,600 dynamic font 'sans,11'"
    echo "set output '$out/scale.svg'"
    echo "set title 'Cost of one more operation against live subscriptions (in process)'"
    echo "set xlabel 'live subscriptions (log scale)'; set ylabel 'µs (log scale)'"
    echo "set logscale xy; set grid; set key below maxrows 2"
    echo "plot '$scale' using 1:2 with linespoints lw 2 title 'subscribe + unsubscribe', \\"
    echo "  '$scale' using 1:3 with linespoints lw 2 title 'Receive + Unreceive', \\"
    echo "  '$scale' using 1:4 with linespoints lw 2 title 'MR endpoint cycle', \\"
    echo "  '$scale' using 1:5 with linespoints lw 2 title 'publish p50', \\"
    echo "  '$scale' using 1:6 with linespoints lw 2 title 'publish p99, another thread subscribing'"
  } >"$tmp/scale.gp"
  gnuplot "$tmp/scale.gp"
fi
