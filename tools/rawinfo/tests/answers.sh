#!/bin/sh
# rawinfo's answers: the identification line of the Canon EOS 30D (when rawtran-doc is there),
# errors with their kind and a non-zero exit, the preview answer, the usage error.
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
  expect "preview" 1 '{"error":{"kind":"unsupported","message":"Previews are not extracted by this version"}}' -- --preview "$dir/p.jpg" "$cr2"
else
  echo "skip EOS 30D: rawtran-doc is not installed"
fi

printf 'not a raw file at all' > "$dir/text.txt"
expect "not raw" 1 '{"error":{"kind":"not raw","message":"Unsupported file format or not RAW file"}}' -- "$dir/text.txt"
printf 'II*\000\377\377\000\000' > "$dir/cut.tif"
expect "damaged TIFF" 1 '{"error":{"kind":"corrupt","message":"Corrupt RAW data: TIFF block: TIFF directory at 65535 lies past the end of the data (8 bytes)"}}' -- "$dir/cut.tif"
expect "missing file" 1 "{\"error\":{\"kind\":\"io\",\"message\":\"Could not read $dir/none\"}}" -- "$dir/none"
expect "usage" 2 "" -- --pgm
exit $failed
