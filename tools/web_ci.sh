#!/usr/bin/env bash
# CI for the browser page: installs what a fresh machine lacks (Debian's
# emscripten, chromium, firefox-esr, webkit2gtk-driver and xvfb, node and
# npm), builds build-web/quillseal.html (cmake --workflow --preset web, which
# prints its SHA-256), installs the tests' npm packages as the lock file pins
# them, and runs the page's tests against the program in build/ (built before
# this by the main test workflow) in the three engines at once: Chromium and
# Firefox through puppeteer-core, WebKit through WebKitWebDriver under Xvfb.
# WEB_ENGINES chooses fewer (default "chromium firefox webkit").
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v emcc >/dev/null 2>&1 || missing+=(emscripten)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v firefox-esr >/dev/null 2>&1 || missing+=(firefox-esr)
command -v WebKitWebDriver >/dev/null 2>&1 || missing+=(webkit2gtk-driver)
command -v Xvfb >/dev/null 2>&1 || missing+=(xvfb)
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
fi
[ -x build/quillseal ] || { echo "web_ci.sh: build/quillseal is not built"; exit 1; }

# Debian's emscripten comes with its system libraries prebuilt in a frozen
# cache, which the page's build uses as it is: an EM_CACHE of our own would
# have to be filled first, and a frozen one cannot be.
unset EM_CACHE
echo "-- build the page"
cmake --workflow --preset web

cd web
npm ci --no-audit --no-fund --prefer-offline
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
engines=(${WEB_ENGINES:-chromium firefox webkit})
declare -A pid
for engine in "${engines[@]}"; do
  QUILLSEAL_ENGINE=$engine QUILLSEAL_XVFB=1 npm test >"$logs/$engine" 2>&1 &
  pid[$engine]=$!
done
failed=0
for engine in "${engines[@]}"; do
  if wait "${pid[$engine]}"; then status=passed; else status=FAILED; failed=1; fi
  summary=$(grep -E '^# (tests|pass|fail|skipped|duration_ms)' "$logs/$engine" | tr '\n' ' ')
  echo "-- the page's tests in $engine: $status ($summary)"
  if [ "$status" = FAILED ]; then
    grep -E -B2 -A30 '^\s*not ok' "$logs/$engine" | head -n 300
  fi
done
exit "$failed"
