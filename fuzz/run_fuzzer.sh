#!/usr/bin/env bash
# run_fuzzer.sh FUZZER SEED_DIR SECONDS MAX_LEN ARTIFACT_DIR
# Replays the seeds, then fuzzes for SECONDS. New inputs go to a scratch
# corpus, so the seeds in the repository stay as they are; a crashing input is
# kept in ARTIFACT_DIR.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3 max_len=$4 artifacts=$5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"
cd "$scratch"
"$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$(basename "$fuzzer")-" \
    "$scratch" "$seeds"
