#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) into build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSDFKIT_FUZZ=ON -DSDFKIT_WERROR=ON >/dev/null
cmake --build build/fuzz -j "${JOBS:-2}" --target read_fuzzer cipher_fuzzer >/dev/null
