#!/usr/bin/env bash
# The full-size quality render of a raw photo side by side with darktable-cli and
# rawtherapee-cli developing the same file to a full-size JPEG, in one run: wall time and peak
# memory of each, best of N runs. Ours is bench/app's `quality_render` program (decode,
# development, render to 8-bit sRGB, and its JPEG encode), given as the first argument.
#   bench/engine/quality_peers.sh build/release/bench/app/quality_render [RAW] [N]
# The peers come from scripts/install-bench-peers; a missing one is reported and skipped.
# What each side includes: darktable-cli and rawtherapee-cli start a process, read the raw,
# develop it with their default processing and write a quality-95 JPEG; ours does the same
# in one process with its default recipe.
set -euo pipefail
ours=${1:?our render program}
raw=${2:-/usr/share/doc/rawtran/IMG_5952.CR2}
runs=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # name, command...
  local name=$1 best="" peak=""
  shift
  for ((i = 0; i < runs; i++)); do
    rm -f "$work"/out.*
    if ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
      echo "$name: failed ($(tail -1 "$work/err"))"
      return
    fi
    read -r wall kib <"$work/time"
    if [[ -z "$best" ]] || awk "BEGIN{exit !($wall < $best)}"; then best=$wall; fi
    if [[ -z "$peak" || $kib -gt $peak ]]; then peak=$kib; fi
  done
  printf '%-16s best wall %7.2f s   peak memory %7.1f MiB\n' "$name" "$best" "$(awk "BEGIN{print $peak/1024}")"
}

echo "full-size render of $raw, best of $runs, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
measure pelquora "$ours" "$raw" "$work/out.jpg"
if command -v darktable-cli >/dev/null; then
  measure darktable-cli darktable-cli "$raw" "$work/out.jpg" --core --configdir "$work/dt" \
    --conf plugins/imageio/format/jpeg/quality=95
else
  echo "darktable-cli: not installed (scripts/install-bench-peers)"
fi
if command -v rawtherapee-cli >/dev/null; then
  measure rawtherapee-cli rawtherapee-cli -o "$work/out.jpg" -j95 -Y -d -c "$raw"
else
  echo "rawtherapee-cli: not installed (scripts/install-bench-peers)"
fi
