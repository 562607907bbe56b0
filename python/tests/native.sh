#!/usr/bin/env bash
# Builds the package with its compiled module for the tests, with Debian's
# python: DIR/native as a wheel has it, DIR/asan under AddressSanitizer.
#   native.sh DIR        build both
#   native.sh --asan-env the environment (VAR=value words) that runs DIR/asan
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
asan_flags="-fsanitize=address -fno-omit-frame-pointer -g"
if [ "${1:-}" = --asan-env ]; then
  cxx=$($python -c 'import sysconfig; print(sysconfig.get_config_var("CXX").split()[0])')
  echo "LD_PRELOAD=$($cxx -print-file-name=libasan.so) PYTHONMALLOC=malloc" \
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTEST_ADDOPTS=--ignore=tests/test_install.py" \
    "MOKADU_ASAN=1"
  exit 0
fi
out=$1
nice -n 10 $python "$here/build_backend/mokadu_build.py" package "$out/native"
MOKADU_NATIVE_FLAGS="$asan_flags" nice -n 10 $python "$here/build_backend/mokadu_build.py" package "$out/asan"
