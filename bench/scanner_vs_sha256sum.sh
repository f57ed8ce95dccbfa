#!/usr/bin/env bash
# Compares the antivirus scanner's walk (without its pauses) with
#   find TREE -type f -exec sha256sum {} +
# on the same generated tree, page cache warm for both. A benchmark, not a test.
# Usage: bench/scanner_vs_sha256sum.sh [BUILD_DIR]   (built with -DZELTO_BUILD_BENCH=ON)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${ZELTO_BUILD_DIR:-$here/../build}}
bench="$build/bench/scanner_bench"
if [[ ! -x "$bench" ]]; then
  echo "no $bench: configure with -DZELTO_BUILD_BENCH=ON and build scanner_bench" >&2
  exit 1
fi

tree=$(mktemp -d /tmp/zelto-bench-tree-XXXXXX)
trap 'rm -rf "$tree"' EXIT

# The benchmark generates the tree into the empty directory on its first run.
echo "== scanner walk (SHA-256 of every file, heuristic on files above 50,000 bytes)"
ZELTO_BENCH_TREE="$tree" timeout 600 "$bench" --benchmark_filter=BM_ScannerWalk --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true

files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
echo "== find -type f -exec sha256sum {} +  ($files files, $bytes bytes)"
find "$tree" -type f -exec cat {} + >/dev/null  # warm the cache as the benchmark did
best=""
for run in 1 2 3; do
  start=$(date +%s.%N)
  timeout 600 find "$tree" -type f -exec sha256sum {} + >/dev/null
  end=$(date +%s.%N)
  took=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", (e - s) * 1000 }')
  echo "run $run: $took ms"
  if [[ -z "$best" ]] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$took; fi
done
echo "best: $best ms"
