#!/bin/sh
# Configures the source tree as the README's install recipe does, with
# GoogleTest and the benchmark library hidden from CMake, as on a machine
# without them; then with the tests on, which must fail with the hint.
#   without_googletest.sh CMAKE SOURCE WORK GENERATOR CC CXX
set -eu
cmake=$1; src=$2; work=$3; gen=$4; cc=$5; cxx=$6
hide="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
rm -rf "$work"
# shellcheck disable=SC2086
"$cmake" -S "$src" -B "$work/recipe" -G "$gen" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release -DMOKADU_BUILD_TESTS=OFF -DMOKADU_BUILD_EXAMPLES=OFF $hide >"$work.log" 2>&1 ||
  { cat "$work.log"; echo "the install recipe did not configure without GoogleTest"; exit 1; }
if grep -q 'GTest_DIR:PATH=/' "$work/recipe/CMakeCache.txt"; then
  echo "the recipe's configuration looked for GoogleTest"; exit 1
fi
# shellcheck disable=SC2086
if "$cmake" -S "$src" -B "$work/tests" -G "$gen" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DMOKADU_BUILD_TESTS=ON $hide >"$work.log" 2>&1; then
  echo "configured the tests without GoogleTest"; exit 1
fi
grep -q 'MOKADU_BUILD_TESTS=OFF' "$work.log" || { cat "$work.log"; exit 1; }
echo "configures without GoogleTest; asking for the tests names the fix"
