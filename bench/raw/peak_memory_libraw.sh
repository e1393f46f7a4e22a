#!/bin/sh
# Whole-process peak memory of a raw decode, ours against LibRaw's, in turns: the largest
# resident set (/usr/bin/time -v) of `rawinfo --pgm` and of LibRaw's `unprocessed_raw` on the same
# file, the ratio, and whether the two PGMs are the same bytes. The files: the real camera files
# to hand (the EOS D30 CRW and the Blackmagic DNG of ../shared/rawsamples, the EOS 30D CR2 of
# rawtran-doc), the NEF make_built_raws builds from the real metadata-only D7100 file (lossless
# Huffman data) and the CR3s it builds from the real metadata-only EOS M50 file (lossless and
# C-RAW CRX data). Each file is measured RUNS times (default 3), ours first.
# A side that fails (a non-zero exit, a signal, or no PGM written: unprocessed_raw exits 0 even
# when it cannot open or unpack a file) is reported as failed with its first message, not as a
# figure, and the script then exits 1.
# Usage: peak_memory_libraw.sh RAWINFO MAKE_BUILT_RAWS SAMPLES_DIR [RUNS]
# (for example build/release/tools/rawinfo/rawinfo build/release/bench/raw/make_built_raws
# ../shared/rawsamples). The Blackmagic DNG differs from LibRaw's by design (its 12-bit DCT tiles
# are rounded apart; see libraw_side_bench).
set -eu
rawinfo=$1
make_built_raws=$2
# Absolute, as LibRaw reads each file through a link made in a temporary folder.
samples=$(cd "$3" && pwd)
runs=${4:-3}
for tool in unprocessed_raw /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$make_built_raws" "$dir" "$samples" >/dev/null
# peak_kib PGM COMMAND...: runs COMMAND, which is to write PGM, and prints the largest resident
# set of it in KiB, or "failed: " and why.
peak_kib() {
  pgm=$1
  shift
  rm -f "$pgm"
  /usr/bin/time -v -o "$dir/time.txt" "$@" >"$dir/out.txt" 2>&1 || true
  status=$(awk '/Exit status:/ {print $3}' "$dir/time.txt")
  kib=$(awk '/Maximum resident set size/ {print $6}' "$dir/time.txt")
  signal=$(awk '/Command terminated by signal/ {print $5}' "$dir/time.txt")
  if [ -n "$signal" ]; then
    echo "failed: signal $signal"
  elif [ "$status" != 0 ]; then
    echo "failed: exit $status: $(head -c 100 "$dir/out.txt" | head -n 1)"
  elif [ ! -s "$pgm" ]; then
    echo "failed: no PGM: $(head -c 100 "$dir/out.txt" | head -n 1)"
  elif [ -z "$kib" ]; then
    echo "failed: no resident size from /usr/bin/time"
  else
    echo "$kib"
  fi
}
failures=0
echo "peak resident KiB, ours (rawinfo --pgm) and LibRaw (unprocessed_raw), in turns"
for file in "$samples/Canon_EOS-D30.CRW" "$samples/Blackmagic_PocketCinema4K_12bit.dng" \
    /usr/share/doc/rawtran/IMG_5952.CR2 "$dir/nikon_d7100_lossless.NEF" \
    "$dir/canon_m50_crx_lossless.CR3" "$dir/canon_m50_crx_craw.CR3"; do
  [ -r "$file" ] || { echo "$file is not there"; continue; }
  ln -sf "$file" "$dir/input"
  i=0
  while [ "$i" -lt "$runs" ]; do
    ours=$(peak_kib "$dir/ours.pgm" "$rawinfo" --pgm "$dir/ours.pgm" "$file")
    theirs=$(cd "$dir" && peak_kib "$dir/input.pgm" unprocessed_raw -q input)
    name=$(basename "$file")
    case "$ours$theirs" in
      *failed*)
        failures=$((failures + 1))
        printf '%-38s ours %s  LibRaw %s\n' "$name" "$ours" "$theirs"
        ;;
      *)
        same=$(cmp -s "$dir/ours.pgm" "$dir/input.pgm" && echo "same bytes" || echo "bytes differ")
        ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
        printf '%-38s ours %7s  LibRaw %7s  x%s  %s\n' "$name" "$ours" "$theirs" "$ratio" \
          "$same"
        ;;
    esac
    i=$((i + 1))
  done
done
[ "$failures" -eq 0 ] || { echo "$failures runs failed"; exit 1; }
