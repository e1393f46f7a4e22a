#!/bin/sh
# The head-check seeds: the first bytes of real samples (the Debian rawtran sample and the
# metadata-only files of ../shared/rawsamples), as a ranged open reads a file's head.
set -eu
here=$(dirname "$0")
shared="$here/../../../../../shared/rawsamples"
out="$here/corpus/head_check"
head -c 98304 /usr/share/doc/rawtran/IMG_5952.CR2 >"$out/cr2"
head -c 16384 "$shared/metadata-only/exiftool_DNG.dng" >"$out/dng"
head -c 16384 "$shared/metadata-only/exiftool_FujiFilm.raf" >"$out/raf"
head -c 12344 "$shared/metadata-only/exiftool_Panasonic.rw2" >"$out/rw2"
head -c 32768 "$shared/metadata-only/exiftool_CanonRaw.cr3" >"$out/cr3"
head -c 2596 "$shared/metadata-only/exiftool_Minolta.mrw" >"$out/mrw"
head -c 3364 "$shared/metadata-only/exiftool_PhaseOne.iiq" >"$out/iiq"
