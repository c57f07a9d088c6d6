#!/usr/bin/env bash
# Replays the seed corpus and every saved regression case through the fuzz
# targets, once each (seconds, for CI):
#
#   fuzz/replay.sh
#
# With clang's libFuzzer the targets are built into build/fuzz (ASan + UBSan)
# and run with -runs=0. Without it, the same cases go through the same entry
# functions (fuzz/fuzz_entry.hpp) in the unit tests' FuzzReplay suite, built
# with ASan + UBSan into build/asan.
set -euo pipefail
cd "$(dirname "$0")/.."
# UBSan in the fuzz build reports and goes on by default; make a report a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if echo "$probe" | "${CXX:-clang++}" -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null; then
  fuzz/build.sh
  for target in read_fuzzer cipher_fuzzer; do
    cases=("fuzz/corpus/$target")
    [ -d "tests/regressions/$target" ] && cases+=("tests/regressions/$target")
    echo "== $target: ${cases[*]}"
    log=$(mktemp)
    if ! "build/fuzz/$target" -runs=0 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 "${cases[@]}" \
        >"$log" 2>&1; then
      cat "$log"
      rm -f "$log"
      exit 1
    fi
    grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)" "$log" || true
    rm -f "$log"
  done
else
  echo "== clang's libFuzzer is not available: replaying through the unit tests"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSDFKIT_BUILD_TESTS=ON -DSDFKIT_WERROR=ON \
    -DSDFKIT_SANITIZE=ON >/dev/null
  cmake --build build/asan -j "${JOBS:-2}"
  build/asan/sdf_unit_tests --gtest_filter='Targets/FuzzReplay.*'
fi
