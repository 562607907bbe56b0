#!/bin/sh
# Compiles a program including one C++ header of the library with the given
# flags and requires that it fails with exactly one diagnostic, the header's
# own #error.
#   one_error.sh CXX "FLAGS" INCLUDE_DIR [HEADER]   (HEADER: mokadu.hpp)
cxx=$1; flags=$2; inc=$3; header=${4:-mokadu.hpp}
# shellcheck disable=SC2086
out=$(printf '#include <%s>\nint main() { return 0; }\n' "$header" |
      "$cxx" $flags -I"$inc" -x c++ -fsyntax-only - 2>&1) && { echo "$header compiled with $flags"; exit 1; }
echo "$out"
[ "$(echo "$out" | grep -c 'error:')" -eq 1 ] && echo "$out" | grep -q 'mokadu C++ headers need C++17'
