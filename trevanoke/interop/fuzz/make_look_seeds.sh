#!/usr/bin/env bash
# Writes the look fuzz target's seeds: small looks made by the look tests' fixture (a table, a
# master and a channel curve, settings, a fitted-profile text). No XMP look from another writer
# is on this machine. Run from the repository root with the release build present:
#   trevanoke/interop/fuzz/make_look_seeds.sh build/release
set -euo pipefail
build=${1:-build/release}
out=$(pwd)/trevanoke/interop/fuzz/corpus/look
mkdir -p "$out"
PELQUORA_WRITE_LOOK_SEEDS="$out" "$build"/trevanoke/interop/trevanoke_interop_look_tests \
  --gtest_filter='LookSeeds.*' >/dev/null
