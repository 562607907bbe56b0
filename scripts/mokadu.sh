#!/usr/bin/env bash
# Builds, tests, benchmarks and demonstrates libmokadu. Verbs:
#   run    build the library, the tool and the examples, then run the tour
#   test   the whole suite: a plain g++ build (its single-threaded tests
#          again under valgrind), clang with AddressSanitizer+UBSan and the
#          fuzzers, and ThreadSanitizer over the threaded tests
#   bench  Release build of bench/, run against the peers; writes
#          bench/results.md and bench/results.png (--quick: about a minute)
# Each verb first makes sure its Debian packages are present: as root it
# installs them (one apt-get update first), otherwise it prints the line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

BASE_PKGS="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev nlohmann-json3-dev"
# valgrind's header lets the allocator describe its pooled blocks to valgrind.
BASE_PKGS+=" valgrind"
BENCH_PKGS="libbenchmark-dev libmsgpack-dev libcbor-dev libjemalloc-dev libmimalloc-dev libgoogle-perftools-dev
  libboost-dev libabsl-dev libtbb-dev libconcurrentqueue-dev python3 gnuplot-nox"

need() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DMOKADU_WERROR=ON "$@" >/dev/null
}

suite() { # dir, label, extra cmake args...
  local dir=$1 label=$2; shift 2
  echo "== $label build =="
  configure "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

case "${1:-}" in
  run)
    need $BASE_PKGS
    configure build/release -DCMAKE_BUILD_TYPE=Release -DMOKADU_BUILD_TESTS=OFF
    cmake --build build/release -j "$jobs"
    for e in build/release/examples/example_*; do
      [ "$(basename "$e")" = example_tour ] && continue
      echo "== $(basename "$e") =="; "$e"
    done
    # The tour: a record with every kind and a nested record goes to a file,
    # which the xdata tool then shows, checks and rebuilds from its JSON.
    tool=build/release/tools/xdata
    tour=build/release/tour.xdata
    echo "== example_tour =="; build/release/examples/example_tour "$tour"
    echo "== xdata dump $tour =="; "$tool" dump "$tour"
    echo "== xdata json $tour =="; "$tool" json "$tour"
    echo "== xdata check $tour =="; "$tool" check "$tour"
    echo "== xdata json | xdata pack: the same bytes again =="
    "$tool" json "$tour" | "$tool" pack -o "$tour.again"
    cmp "$tour" "$tour.again" && echo "identical ($(wc -c < "$tour") bytes)"
    ;;
  test)
    need $BASE_PKGS valgrind
    suite build/plain plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
    # valgrind over the plain build's tests that keep to one thread and one
    # process: threaded, stress, fresh-process and death tests are left out,
    # and so are the two longest loops of the tool's tests.
    echo "== valgrind (plain build, single-threaded tests) =="
    vg_skip='*Stress*:*Concurrency*:*Death*:Startup.*:*thread*:*concurrent*:*beside*:*during*'
    vg_skip+=':Walk.copy_function_runs_under_the_source_lock'
    vg_skip+=':XdataFormat.walk_accepts_*:Tool.large_record_*'
    for t in build/plain/tests/test_*; do
      [ -f "$t" ] && [ -x "$t" ] || continue
      echo "-- valgrind $(basename "$t")"
      if ! timeout 900 valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
          "$t" --gtest_brief=1 "--gtest_filter=-$vg_skip" > "$t.valgrind.log" 2>&1; then
        cat "$t.valgrind.log"; echo "valgrind failed: $t" >&2; exit 1
      fi
    done
    # The sanitizer build uses clang, which also builds and runs the fuzzers.
    suite build/asan "address+undefined sanitizer (clang, fuzzers)" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      "-DMOKADU_SANITIZE=address;undefined" -DMOKADU_FUZZ=ON
    # ThreadSanitizer over the threaded tests only: their suites are named
    # *Concurrency* or *Stress*. Death tests (fresh processes) stay out. Any
    # report (a race, or a lock-order inversion) ends the test with a failure.
    echo "== thread sanitizer build (concurrency and stress tests) =="
    configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOKADU_SANITIZE=thread
    cmake --build build/tsan -j "$jobs"
    (cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --output-on-failure --no-tests=error -j "$jobs" -R 'Concurrency|Stress' -E 'DeathTest')
    ;;
  bench)
    need $BASE_PKGS $BENCH_PKGS
    configure build/bench -DCMAKE_BUILD_TYPE=Release -DMOKADU_BUILD_TESTS=OFF -DMOKADU_BUILD_BENCH=ON
    cmake --build build/bench -j "$jobs"
    # Runs every program beside its peers; writes bench/results.md and the
    # chart bench/results.png. Options: --quick (about a minute), --cpus LIST.
    python3 bench/report.py --build build/bench "${@:2}"
    ;;
  *)
    echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac
