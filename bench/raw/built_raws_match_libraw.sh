#!/bin/sh
# Makes the small built raw files (the RAF and RW2 forms; the ARW and NEF, built at full size from
# the real files, are compared by the benchmark) and checks, for each, that rawinfo --pgm gives the
# bytes LibRaw's unprocessed_raw writes. Given SAMPLES_DIR (../shared/rawsamples), it also builds
# the files made from the real ones and checks the CR3s (the EOS M50 with lossless and with C-RAW
# CRX data) the same way. Usage: built_raws_match_libraw.sh MAKE_BUILT_RAWS RAWINFO PGM_CHECK [SAMPLES_DIR].
# Exits 77 (skipped) without unprocessed_raw.
set -eu
make_built_raws=$1
rawinfo=$2
check=$3
samples=${4:-}
command -v unprocessed_raw >/dev/null 2>&1 || { echo "libraw-bin is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$make_built_raws" --small "$dir"
for file in "$dir"/*.*; do
  # LibRaw 0.20 refuses RW2 raw formats 6 and 7 ("Unsupported file format"): ours only.
  case "$file" in *rw2_seeded*) continue ;; esac
  sh "$check" "$rawinfo" "$file"
done
if [ -n "$samples" ] && [ -r "$samples/metadata-only/exiftool_CanonRaw.cr3" ]; then
  rm -f "$dir"/*.*
  "$make_built_raws" "$dir" "$samples"
  sh "$check" "$rawinfo" "$dir/canon_m50_crx_lossless.CR3"
  sh "$check" "$rawinfo" "$dir/canon_m50_crx_craw.CR3"
fi
