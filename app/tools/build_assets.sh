#!/usr/bin/env bash
# build_assets.sh NPM UI_DIR OUT_DIR FALLBACK_DIR PYTHON GEN_PY OUT_CPP
# Builds the front end into OUT_DIR and generates the asset table from it. When the front end
# does not build, the table comes from FALLBACK_DIR (the minimal start page) with a warning, so
# a front end in the middle of a change never stops a developer's native build (CI fails).
set -u
npm=$1 ui=$2 out=$3 fallback=$4 python=$5 gen=$6 cpp=$7
if "$npm" --prefix "$ui" run build --silent -- --outDir "$out" --emptyOutDir >"$out.log" 2>&1; then
  exec "$python" "$gen" "$out" "$cpp"
fi
if [[ -n "${CI:-}" ]]; then
  # In CI a front end that does not build is a failure, never a silent fallback.
  cat "$out.log" >&2
  echo "error: the front end did not build" >&2
  exit 1
fi
echo "warning: the front end did not build (see $out.log); embedding the minimal start page" >&2
exec "$python" "$gen" "$fallback" "$cpp"
