#!/bin/sh
# Builds and runs the consumer programs one way:
#   consume.sh find_package|pkg_config|add_subdirectory WORK PREFIX_OR_SOURCE
# The compilers and flags come from the environment (CC, CXX, CFLAGS,
# CXXFLAGS, LDFLAGS, GENERATOR, MOKADU_STATIC, LINK_C_WITH_CXX), set by the
# test to match the library's build; MOKADU_VERSION is the version that the
# package, the headers and the loaded library must all name.
set -eu
mode=$1; work=$2; where=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"; mkdir -p "$work"
cmake_build() {
  cmake -S "$here/consumer" -B "$work" -G "$GENERATOR" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DMOKADU_LINK_C_WITH_CXX="$LINK_C_WITH_CXX" \
    -DMOKADU_EXPECTED_VERSION="$MOKADU_VERSION" "$@" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
  cmake --build "$work" --target consumer_c consumer_cxx
}
case $mode in
  find_package) cmake_build -DCMAKE_PREFIX_PATH="$where" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ;;
  add_subdirectory) cmake_build -DMOKADU_SOURCE_DIR="$where" -DMOKADU_STATIC="${MOKADU_STATIC:-0}" ;;
  pkg_config)
    export PKG_CONFIG_PATH="$where/lib/pkgconfig"
    pkg-config --exists mokadu
    pc_version=$(pkg-config --modversion mokadu)
    [ "$pc_version" = "$MOKADU_VERSION" ] || { echo "mokadu.pc says $pc_version, expected $MOKADU_VERSION" >&2; exit 1; }
    version_def=-DMOKADU_EXPECTED_VERSION=\"$MOKADU_VERSION\"
    static=; [ "${MOKADU_STATIC:-0}" = 1 ] && static=--static
    libdir=$(pkg-config --variable=libdir mokadu)
    link_c=$CC; [ "$LINK_C_WITH_CXX" = 1 ] && link_c=$CXX
    # shellcheck disable=SC2046
    $CC -std=c99 -Wall -Wextra -Wpedantic -Werror $CFLAGS "$version_def" $(pkg-config --cflags mokadu) \
      -c "$here/consumer/consumer.c" -o "$work/consumer_c.o"
    # shellcheck disable=SC2046
    $link_c "$work/consumer_c.o" -o "$work/consumer_c" $LDFLAGS -Wl,-rpath,"$libdir" $(pkg-config --libs $static mokadu)
    # shellcheck disable=SC2046
    $CXX -std=c++17 -Wall -Wextra -Wpedantic -Werror $CXXFLAGS "$version_def" $(pkg-config --cflags mokadu) \
      "$here/consumer/consumer.cpp" -o "$work/consumer_cxx" $LDFLAGS -Wl,-rpath,"$libdir" $(pkg-config --libs $static mokadu)
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
"$work/consumer_c"
"$work/consumer_cxx"
