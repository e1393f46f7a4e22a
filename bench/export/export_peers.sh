#!/usr/bin/env bash
# A full-size JPEG export of a raw photo, whole process, side by side with darktable-cli and
# rawtherapee-cli developing the same file to a full-size JPEG: the engine's side-by-side run
# (bench/engine/quality_peers.sh: wall time and peak memory, best of N) with our export program
# in the place of the render program.
#   bench/export/export_peers.sh build/release/bench/export/export_photo [RAW] [N]
# Ours is export_photo at the export defaults (quality 92, full size, sRGB, the photo's own
# metadata): engine start-up, open, full-quality decode, the export render and the JPEG with its
# EXIF, ICC and XMP moved into place. Like darktable-cli's configuration folder here, its engine
# folders are an application's after its first start (the Lensfun database installed, nothing
# decoded or rendered kept). The peers develop with their default processing and write
# quality-95 JPEGs (the encoding is a small share of their time).
set -euo pipefail
exec "$(dirname "$0")/../engine/quality_peers.sh" "$@"
