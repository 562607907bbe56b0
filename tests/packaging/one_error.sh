#!/bin/sh
# Compiles a program including mokadu.hpp with the given flags and requires
# that it fails with exactly one diagnostic, the header's own #error.
#   one_error.sh CXX "FLAGS" INCLUDE_DIR
cxx=$1; flags=$2; inc=$3
# shellcheck disable=SC2086
out=$(printf '#include <mokadu.hpp>\nint main() { return 0; }\n' |
      "$cxx" $flags -I"$inc" -x c++ -fsyntax-only - 2>&1) && { echo "compiled with $flags"; exit 1; }
echo "$out"
[ "$(echo "$out" | grep -c 'error:')" -eq 1 ] && echo "$out" | grep -q 'mokadu.hpp needs C++17'
