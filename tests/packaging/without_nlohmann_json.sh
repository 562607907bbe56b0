#!/bin/sh
# Configures the install recipe with nlohmann-json hidden from CMake: the
# tool's configuration must stop and name -DMOKADU_BUILD_TOOLS=OFF, and the
# recipe with that option must configure.
#   without_nlohmann_json.sh CMAKE SOURCE WORK GENERATOR CC CXX
set -eu
cmake=$1; src=$2; work=$3; gen=$4; cc=$5; cxx=$6
rm -rf "$work"
recipe() { # build dir, extra options...
  dir=$1; shift
  "$cmake" -S "$src" -B "$work/$dir" -G "$gen" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Release -DMOKADU_BUILD_TESTS=OFF -DMOKADU_BUILD_EXAMPLES=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON "$@" >"$work.log" 2>&1
}
if recipe tool -DMOKADU_BUILD_TOOLS=ON; then
  echo "configured the tool without nlohmann-json"; exit 1
fi
grep -q 'nlohmann-json3-dev' "$work.log" && grep -q 'MOKADU_BUILD_TOOLS=OFF' "$work.log" ||
  { cat "$work.log"; echo "the refusal does not name the package and the option"; exit 1; }
recipe notool -DMOKADU_BUILD_TOOLS=OFF ||
  { cat "$work.log"; echo "the recipe without the tool did not configure"; exit 1; }
echo "without nlohmann-json the tool names the fix, and the library configures without it"
