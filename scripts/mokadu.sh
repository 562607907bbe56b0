#!/usr/bin/env bash
# Builds, tests, benchmarks and demonstrates libmokadu. Verbs:
#   run    build the library, the tool and the examples, then run the tour
#   test   the whole suite: a plain g++ build (its single-threaded tests
#          again under valgrind), clang with AddressSanitizer+UBSan and the
#          fuzzers, and ThreadSanitizer over the threaded tests; runs every
#          step and ends with one line for the whole run, "N passed, M failed"
#   bench  Release build of bench/, run against the peers, every cell in a
#          process of its own, in rotated rounds; writes bench/results.md and
#          bench/results.png (about 15 minutes; --quick: about 3)
# Each verb first makes sure its Debian packages are present: as root it
# installs them (one apt-get update first), otherwise it prints the line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

# Debian package names that resolve on Debian 12 (bookworm) and 13 (trixie).
# Building and running: the library, the tool (nlohmann-json) and the examples.
BASE_PKGS="cmake ninja-build g++ pkg-config nlohmann-json3-dev"
# The test toolchain: GoogleTest, clang with the sanitizer and libFuzzer
# runtimes of the release's default clang (libclang-rt-dev names them in
# either release), valgrind (whose header also lets the allocator describe
# its pooled blocks to it), and for the Python package pytest, Hypothesis,
# venv, the headers its compiled module builds against, and mypy.
TEST_PKGS="clang libclang-rt-dev libgtest-dev libgmock-dev valgrind python3 python3-pytest python3-hypothesis
  python3-dev python3-venv mypy"
BENCH_PKGS="libbenchmark-dev libmsgpack-dev libcbor-dev libjemalloc-dev libmimalloc-dev libgoogle-perftools-dev
  libboost-dev libabsl-dev libtbb-dev libconcurrentqueue-dev python3 gnuplot-nox
  python3-msgpack python3-cbor2 python3-dev"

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

# ---- the test verb's steps, each feeding one total ----
# A step is one line in the test verb:
#   check LABEL COMMAND...          one check, passed or failed as a whole
#   run_ctest LABEL DIR CTEST_ARGS  each CTest test counts (VAR=value before
#                                   it reaches the tests' environment)
#   suite LABEL DIR CMAKE_ARGS      configure and build DIR (one check), then
#                                   run_ctest over it; a failed build skips its tests
# Every step runs even after a failure; the run ends with one line,
# "N passed, M failed", naming what failed, and a non-zero status if any did.
passed=0
failed=0
failures=()

fail() { # what
  failed=$((failed + 1))
  failures+=("$1")
}

check() { # label, command...
  local label=$1; shift
  if "$@"; then passed=$((passed + 1)); else fail "$label"; fi
}

run_ctest() { # label, dir, ctest args...
  local label=$1 dir=$2; shift 2
  local log="$dir/ctest-summary.log"
  echo "== $label: tests =="
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$log" || true
  local counts
  counts=$(sed -n 's/.* tests passed, \([0-9]*\) tests* failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
  if [ -z "$counts" ]; then
    fail "$label: ctest ended without a summary"
    return 0
  fi
  local bad=${counts% *} total=${counts#* }
  passed=$((passed + total - bad))
  fail_named "$label" "$bad" < <(sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9][0-9]* - \(.*\) ([^)]*)$/\1/p' "$log")
}

fail_named() { # label, count: one failure per name read from stdin, then
  # one per failure counted but not named, up to count
  local label=$1 bad=$2 name named=0
  while IFS= read -r name; do
    fail "$label: $name"
    named=$((named + 1))
  done
  while [ "$named" -lt "$bad" ]; do fail "$label: a test"; named=$((named + 1)); done
}

run_pytest() { # label, dir, VAR=value...: each pytest test counts
  local label=$1 dir=$2; shift 2
  mkdir -p "$top/build"; local log="$top/build/pytest-summary.log"
  echo "== $label: pytest =="
  (cd "$top/$dir" && env "$@" /usr/bin/python3 -m pytest -q -p no:cacheprovider -rf tests) 2>&1 | tee "$log" || true
  local summary ok bad
  summary=$(grep -E '^=*.*[0-9]+ (passed|failed)' "$log" | tail -n 1 || true)
  ok=$(grep -oE '[0-9]+ passed' <<< "$summary" | grep -oE '[0-9]+' || true)
  bad=0
  for n in $(grep -oE '[0-9]+ (failed|errors?)' <<< "$summary" | grep -oE '[0-9]+'); do bad=$((bad + n)); done
  [ "$bad" -eq 0 ] && [ -z "$ok" ] && bad=
  if [ -z "$ok$bad" ]; then
    fail "$label: pytest ended without a summary"
    return 0
  fi
  passed=$((passed + ${ok:-0}))
  fail_named "$label" "${bad:-0}" < <(sed -n 's/^FAILED \([^ ]*\).*/\1/p' "$log")
}

build() { # dir, extra cmake args...
  local dir=$1; shift
  configure "$dir" "$@" && cmake --build "$dir" -j "$jobs"
}

suite() { # label, dir, extra cmake args...
  local label=$1 dir=$2; shift 2
  echo "== $label build =="
  if build "$dir" "$@"; then
    passed=$((passed + 1))
    run_ctest "$label" "$dir"
  else
    fail "$label: build"
  fi
}

valgrind_one() { # test program, gtest filter
  echo "-- valgrind $(basename "$1")"
  if timeout 900 valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
      "$1" --gtest_brief=1 "--gtest_filter=-$2" > "$1.valgrind.log" 2>&1; then
    return 0
  fi
  cat "$1.valgrind.log"; echo "valgrind failed: $1" >&2
  return 1
}

total_line() {
  local line="$passed passed, $failed failed"
  if [ "$failed" -gt 0 ]; then
    local shown=("${failures[@]:0:12}") joined
    joined=$(printf '%s; ' "${shown[@]}")
    line+=" (${joined%; }"
    [ "${#failures[@]}" -gt 12 ] && line+="; and $(( ${#failures[@]} - 12 )) more"
    line+=")"
  fi
  echo "$line"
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
    need $BASE_PKGS $TEST_PKGS
    suite plain build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
    # The Python package, with Debian's interpreter (the one that has pytest
    # and hypothesis), against the plain build's library and xdata tool.
    run_pytest "python package (pure)" python MOKADU_BUILD="$top/build/plain" MOKADU_PURE_PYTHON=1
    # The compiled module, built by the package's own backend: once as a
    # wheel builds it, once under AddressSanitizer (gcc's runtime preloaded
    # into Debian's python, whose objects then come from malloc; leak
    # checking off, since the interpreter keeps memory to its exit).
    python/tests/native.sh "$top/build/python" && passed=$((passed + 1)) || fail "python: compiled module build"
    run_pytest "python package (compiled)" python MOKADU_BUILD="$top/build/plain" \
      MOKADU_PACKAGE="$top/build/python/native"
    run_pytest "python package (compiled, asan)" python MOKADU_BUILD="$top/build/plain" \
      MOKADU_PACKAGE="$top/build/python/asan" $(python/tests/native.sh --asan-env)
    # valgrind over the plain build's tests that keep to one thread and one
    # process: threaded, stress, fresh-process and death tests are left out,
    # and so are the two longest loops of the tool's tests.
    echo "== valgrind (plain build, single-threaded tests) =="
    vg_skip='*Stress*:*Concurrency*:*Death*:Startup.*:*thread*:*concurrent*:*beside*:*during*'
    vg_skip+=':Walk.copy_function_runs_under_the_source_lock'
    vg_skip+=':XdataFormat.walk_accepts_*:Tool.large_record_*'
    # The tool's 64 MiB JSON limit and its allocation sweep (hundreds of runs
    # of the tool under the malloc interposer) stay out as well.
    vg_skip+=':Tool.large_json_*:ToolSweep.*'
    for t in build/plain/tests/test_*; do
      [ -f "$t" ] && [ -x "$t" ] || continue
      check "valgrind: $(basename "$t")" valgrind_one "$t" "$vg_skip"
    done
    # The sanitizer build uses clang, which also builds and runs the fuzzers.
    suite "asan+ubsan (clang, fuzzers)" build/asan -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      "-DMOKADU_SANITIZE=address;undefined" -DMOKADU_FUZZ=ON
    # ThreadSanitizer over the threaded tests only: their suites are named
    # *Concurrency* or *Stress*. Death tests (fresh processes) stay out. Any
    # report (a race, or a lock-order inversion) ends the test with a failure.
    echo "== tsan build (concurrency and stress tests) =="
    if build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOKADU_SANITIZE=thread; then
      passed=$((passed + 1))
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        run_ctest tsan build/tsan --no-tests=error -R 'Concurrency|Stress' -E 'DeathTest'
    else
      fail "tsan: build"
    fi
    total_line
    [ "$failed" -eq 0 ]
    ;;
  bench)
    need $BASE_PKGS $BENCH_PKGS
    configure build/bench -DCMAKE_BUILD_TYPE=Release -DMOKADU_BUILD_TESTS=OFF -DMOKADU_BUILD_BENCH=ON
    cmake --build build/bench -j "$jobs"
    # Runs every program beside its peers; writes bench/results.md and the
    # chart bench/results.png. Options: --quick, --rounds N, --single-cpu CPU
    # (the single-threaded cases' CPU; default the last one), --cpus LIST (the
    # threaded cases' CPUs; default all), --filter PROGRAM, --cases NAME.
    python3 bench/report.py --build build/bench "${@:2}"
    ;;
  *)
    echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac
