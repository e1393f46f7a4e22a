#!/bin/sh
# rawinfo's answers: the identification line of the Canon EOS 30D (when rawtran-doc is there),
# a DNG's black level, errors with their kind and a non-zero exit, the largest preview, the
# usage error.
# Usage: answers.sh RAWINFO TESTS_DIR
set -u
rawinfo=$1
tests=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

# expect NAME STATUS EXPECTED_LINE -- ARGS: runs rawinfo ARGS, compares exit status and output.
expect() {
  name=$1 status=$2 want=$3
  shift 4
  got=$("$rawinfo" "$@" 2>/dev/null)
  code=$?
  if [ "$code" != "$status" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $code (wanted $status)"
    echo "  got:    $got"
    echo "  wanted: $want"
    failed=1
  else
    echo "ok   $name"
  fi
}

cr2=/usr/share/doc/rawtran/IMG_5952.CR2
if [ -r "$cr2" ]; then
  expect "EOS 30D identification" 0 "$(cat "$tests/IMG_5952.json")" -- "$cr2"
  # The largest preview is the one exiftool calls PreviewImage, byte for byte.
  expect "preview" 0 "" -- --preview "$dir/p.jpg" "$cr2"
  if command -v exiftool >/dev/null 2>&1; then
    exiftool -b -PreviewImage "$cr2" > "$dir/want.jpg"
    if cmp -s "$dir/p.jpg" "$dir/want.jpg"; then echo "ok   preview bytes"; else
      echo "FAIL preview bytes differ from exiftool's PreviewImage"; failed=1; fi
  fi
else
  echo "skip EOS 30D: rawtran-doc is not installed"
fi

# A DNG's BlackLevel (512 on the Blackmagic still) reaches the identification's levels; a DNG
# without a JPEG preview says so.
samples=$tests/../../../../shared/rawsamples
bmd=$samples/Blackmagic_PocketCinema4K_12bit.dng
if [ -r "$bmd" ]; then
  got=$("$rawinfo" "$bmd")
  case $got in
    *'"black":[512,512,512,512]'*) echo "ok   DNG black level" ;;
    *) echo "FAIL DNG black level: $got"; failed=1 ;;
  esac
  expect "DNG without a preview" 1 '{"error":{"kind":"no preview","message":"No thumbnail in file"}}' -- --preview "$dir/none.jpg" "$bmd"
else
  echo "skip DNG black level: the raw samples are not there"
fi

printf 'not a raw file at all' > "$dir/text.txt"
expect "not raw" 1 '{"error":{"kind":"not raw","message":"Unsupported file format or not RAW file"}}' -- "$dir/text.txt"
printf 'II*\000\377\377\000\000' > "$dir/cut.tif"
expect "damaged TIFF" 1 '{"error":{"kind":"corrupt","message":"Corrupt RAW data: TIFF block: TIFF directory at 65535 lies past the end of the data (8 bytes)"}}' -- "$dir/cut.tif"
expect "missing file" 1 "{\"error\":{\"kind\":\"io\",\"message\":\"Could not read $dir/none\"}}" -- "$dir/none"
expect "usage" 2 "" -- --pgm
exit $failed
