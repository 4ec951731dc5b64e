#!/usr/bin/env bash
# Runs the module program of two release builds by turns, so that both meet
# the same load: before/after figures of a change from one run.
#
#   bench/harness/ab.sh BEFORE_BUILD AFTER_BUILD ROUNDS SECTION...
# BUILD is a build folder of the release preset (build/release, or one made
# from another commit's tree); SECTION as for vexa_bench_module (pubsub16,
# sync, latency, ...). Prints each round's tables, labelled.
set -euo pipefail
before=$1
after=$2
rounds=$3
shift 3
work=$(mktemp -d /tmp/vexa-bench-ab-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$after/bin/vexa_bench_floor" --quick --out "$work/floor.txt" >/dev/null
for round in $(seq "$rounds"); do
  for side in before after; do
    build=$before
    [[ $side == before ]] || build=$after
    echo
    echo "## round $round, $side ($build)"
    "$build/bin/vexa_bench_module" --floor "$work/floor.txt" "$@"
  done
done
