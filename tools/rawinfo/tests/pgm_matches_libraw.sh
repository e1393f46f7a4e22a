#!/bin/sh
# rawinfo --pgm FILE against LibRaw's unprocessed_raw on the same file, byte for byte.
# Usage: pgm_matches_libraw.sh RAWINFO FILE. Exits 77 (skipped) without unprocessed_raw or FILE.
set -eu
rawinfo=$1
file=$2
command -v unprocessed_raw >/dev/null 2>&1 || { echo "libraw-bin is not installed"; exit 77; }
[ -r "$file" ] || { echo "$file is not there"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# unprocessed_raw writes FILE.pgm beside its input, and exits 0 even when it fails: work on a
# link in our own folder and insist on its output.
ln -s "$file" "$dir/input"
(cd "$dir" && unprocessed_raw -q input >/dev/null 2>&1) || true
[ -s "$dir/input.pgm" ] || { echo "unprocessed_raw wrote nothing"; exit 1; }
"$rawinfo" --pgm "$dir/ours.pgm" "$file"
cmp "$dir/ours.pgm" "$dir/input.pgm"
echo "rawinfo --pgm matches unprocessed_raw for $file"
