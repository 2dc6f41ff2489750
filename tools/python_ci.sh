#!/usr/bin/env bash
# The Python package in CI: installs ./python offline (PIP_NO_INDEX=1) into a
# new venv of Debian's python3 and checks that it imports and round-trips; the
# same for an editable install (pip install -e, of a copy of the tree) and for
# the sdist that the backend makes, each in a venv of its own; then runs its
# tests (pytest, from Debian) against another install, beside the program
# that they compare with.
#
# Usage: tools/python_ci.sh [PROGRAM]   (default: build/quillseal of this tree)
# Installs python3, python3-pip, python3-venv and python3-pytest with apt-get
# where they are missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

program=$(realpath "${1:-build/quillseal}")
[[ -x $program ]] || { echo "python_ci.sh: no program at $program (build it first)" >&2; exit 1; }

missing=()
for pkg in python3 python3-pip python3-venv python3-pytest; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" </dev/null
fi

py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1

echo "-- a clean venv, offline: pip install ./python"
"$py" -m venv "$work/clean"
"$work/clean/bin/pip" install -q ./python
# Away from the source tree, so that the installed package is the one imported.
got=$(cd "$work" && env -u LD_LIBRARY_PATH -u PYTHONPATH "$work/clean/bin/python" -c \
  "import quillseal; print(quillseal.decrypt(quillseal.encrypt(b'x', 'password1'), 'password1'))")
[[ $got == "b'x'" ]] || { echo "round trip printed: $got"; exit 1; }
echo "import and round trip: $got"
"$work/clean/bin/python" - <<'EOF'
import pathlib, quillseal
here = pathlib.Path(quillseal.__file__).parent
assert (here / "libzqv.so.0").is_file() and (here / "py.typed").is_file(), sorted(here.iterdir())
EOF

round_trip() {  # VENV_PYTHON: imports quillseal away from any tree; prints where from
  (cd "$work" && env -u LD_LIBRARY_PATH -u PYTHONPATH "$1" -c \
    "import quillseal; assert quillseal.decrypt(quillseal.encrypt(b'x', 'password1'), 'password1') == b'x'; print(quillseal.__file__, quillseal.__version__)")
}

echo "-- an editable install, offline: pip install -e (a copy of the tree)"
mkdir "$work/tree"
cp -r CMakeLists.txt LICENSE cmake src docs python "$work/tree/"
rm -f "$work/tree/python/quillseal/libzqv.so.0" "$work/tree/python/quillseal/_version.py"
"$py" -m venv "$work/editable"
"$work/editable/bin/pip" install -q -e "$work/tree/python"
from=$(round_trip "$work/editable/bin/python")
[[ $from == "$work/tree/python/quillseal/__init__.py "* ]] || { echo "editable install imports $from"; exit 1; }
echo "editable: $from"

echo "-- the sdist, installed offline into a fresh venv"
sdist=$(cd python && "$py" -c "import sys; sys.path.insert(0, 'build_backend'); import quillseal_build; print(quillseal_build.build_sdist(sys.argv[1]))" "$work/dist")
listing=$(tar -tzf "$work/dist/$sdist")
[[ $listing == *"${sdist%.tar.gz}/libzqv/src/zqv/zqv.h"* ]] || { echo "$sdist holds no zqv.h"; exit 1; }
"$py" -m venv "$work/sdist"
"$work/sdist/bin/pip" install -q "$work/dist/$sdist"
echo "sdist $sdist: $(round_trip "$work/sdist/bin/python")"

echo "-- the package's tests (Debian's pytest through --system-site-packages)"
"$py" -m venv --system-site-packages "$work/test"
"$work/test/bin/pip" install -q ./python
QUILLSEAL_PROGRAM=$program "$work/test/bin/python" -m pytest -p no:cacheprovider -q python/tests
