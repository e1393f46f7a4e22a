#!/usr/bin/env bash
# The full-size quality render of a raw photo side by side with darktable-cli and
# rawtherapee-cli developing the same file to a full-size JPEG, in one run: wall time and peak
# memory of each, best of N rounds; a round runs every side once, in turn, so that a change in
# the machine's load reaches all sides alike. Ours is bench/app's `quality_render` program (decode,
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

declare -A best peak failed
names=()

run_once() {  # name, command...
  local name=$1 wall kib
  shift
  [[ -n "${failed[$name]:-}" ]] && return
  rm -f "$work"/out.*
  if ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
    failed[$name]="failed ($(tail -1 "$work/err"))"
    return
  fi
  read -r wall kib <"$work/time"
  if [[ -z "${best[$name]:-}" ]] || awk "BEGIN{exit !($wall < ${best[$name]})}"; then
    best[$name]=$wall
  fi
  if [[ -z "${peak[$name]:-}" || $kib -gt ${peak[$name]} ]]; then peak[$name]=$kib; fi
}

echo "full-size render of $raw, best of $runs rounds, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
names+=(pelquora)
have_dt=0 have_rt=0
if command -v darktable-cli >/dev/null; then
  have_dt=1
  names+=(darktable-cli)
else
  echo "darktable-cli: not installed (scripts/install-bench-peers)"
fi
if command -v rawtherapee-cli >/dev/null; then
  have_rt=1
  names+=(rawtherapee-cli)
else
  echo "rawtherapee-cli: not installed (scripts/install-bench-peers)"
fi
for ((i = 0; i < runs; i++)); do
  run_once pelquora "$ours" "$raw" "$work/out.jpg"
  if ((have_dt)); then
    run_once darktable-cli darktable-cli "$raw" "$work/out.jpg" --core --configdir "$work/dt" \
      --conf plugins/imageio/format/jpeg/quality=95
  fi
  if ((have_rt)); then
    # Passive OpenMP waiting: its spinning threads would take the cores from the others.
    run_once rawtherapee-cli env OMP_WAIT_POLICY=passive rawtherapee-cli -o "$work/out.jpg" -j95 \
      -Y -d -c "$raw"
  fi
done
for name in "${names[@]}"; do
  if [[ -n "${failed[$name]:-}" ]]; then
    echo "$name: ${failed[$name]}"
    continue
  fi
  printf '%-16s best wall %7.2f s   peak memory %7.1f MiB\n' "$name" "${best[$name]}" \
    "$(awk "BEGIN{print ${peak[$name]}/1024}")"
done
