#!/usr/bin/env bash
# static_listing.sh [TAV]: `tav repo list --limit 100000` against a server
# that answers at memory speed (nginx serving the 1,000 pages as static files
# on 127.0.0.1), next to one curl process fetching the same pages, in JSON
# and as a table to a pipe, with tav's peak memory. bench_repo_list measures
# the same listing against the test panel, whose own cost hides tav's.
#
# It runs the shared harness, listing.sh, found in $TAV_PERF_DIR or else in
# shared/perf beside the repository (../shared/perf from a checkout of main);
# its settings (ROUNDS, WARMUP, RSS_RUNS, PAGES, TOKEN, PERF_RECORD) pass
# through. TAV defaults to the Release build, build/rel/app/tav.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TAV=${1:-$ROOT/build/rel/app/tav}
PERF_DIR=${TAV_PERF_DIR:-}
if [[ -z $PERF_DIR ]]; then
  for dir in "$ROOT/../shared/perf" "$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)/../../shared/perf"; do
    if [[ -f $dir/listing.sh ]]; then
      PERF_DIR=$dir
      break
    fi
  done
fi
if [[ -z $PERF_DIR || ! -f $PERF_DIR/listing.sh ]]; then
  echo "error: listing.sh not found; set TAV_PERF_DIR to the directory that holds it" >&2
  exit 2
fi
exec bash "$PERF_DIR/listing.sh" "$TAV"
