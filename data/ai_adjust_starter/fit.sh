#!/usr/bin/env bash
# Regenerates natural-and-clean-starter.pqprofile: builds the fitting program of
# extensions/ai_adjust and runs it on the nature wallpapers of mate-backgrounds (decoded with
# libjpeg-turbo-progs' djpeg). Usage: data/ai_adjust_starter/fit.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
cmake --build "$build" -j 6 --target fit_starter_profile
"$build/extensions/ai_adjust/fit_starter_profile" "$root/data/ai_adjust_starter/natural-and-clean-starter.pqprofile"
