#!/usr/bin/env bash
# CI for the browser page: installs Debian's emscripten and chromium where
# they are missing, builds build-web/quillseal.html (cmake --workflow --preset
# web, which prints its SHA-256), installs the tests' npm packages as the lock
# file pins them, and runs the page's tests in headless Chromium against the
# program in build/ (built before this by the main test workflow).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v emcc >/dev/null 2>&1 || missing+=(emscripten)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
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

echo "-- the page's tests (node's test runner, puppeteer-core, $(chromium --version 2>/dev/null))"
cd web
npm ci --no-audit --no-fund --prefer-offline
npm test
