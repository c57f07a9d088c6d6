#!/usr/bin/env bash
# Runs one fuzz target for a given time.
#
#   fuzz/run.sh read_fuzzer 900
#   fuzz/run.sh cipher_fuzzer 900
#
# Builds the targets with clang's libFuzzer, ASan and UBSan into build/fuzz,
# starts from the committed seeds (fuzz/corpus/TARGET) and, when the sample
# files are present, a few small real files, and keeps what it learns in
# build/fuzz/corpus/TARGET, so a second run goes on where the first stopped.
# (The regression cases are left out: they are worst cases by design, and
# mutations of them would spend the run on slow inputs.) A crash, a leak, a hang
# (-timeout) or an allocation above -malloc_limit_mb is saved to fuzz/crashes/.
# Extra arguments go to libFuzzer (e.g. -jobs=2, -max_len=131072).
set -euo pipefail
cd "$(dirname "$0")/.."
# UBSan in the fuzz build reports and goes on by default; make a report a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

target=${1:?usage: fuzz/run.sh TARGET SECONDS [libFuzzer args...]}
seconds=${2:?usage: fuzz/run.sh TARGET SECONDS [libFuzzer args...]}
shift 2

fuzz/build.sh

work=build/fuzz/corpus/$target
mkdir -p "$work" fuzz/crashes
seeds=("fuzz/corpus/$target")

# Small engine-written files make good seeds for the plain target; the
# encrypted target gets them encrypted with the fuzz password.
realdata=../shared/realdata
if [ -d "$realdata" ]; then
  extra=build/fuzz/realdata-seeds/$target
  if [ ! -d "$extra" ]; then
    mkdir -p "$extra"
    python3 - "$realdata" "$extra" "$target" <<'PY'
import sys
from pathlib import Path
sys.path.insert(0, "tests")
from sdfwriter import crypto
src, out, target = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
for name in ("library_vcssdfdb", "avpresenter", "personalwiki_bindebug35", "mikiskg_release_de35"):
    data = (src / f"{name}.sdf").read_bytes() if (src / f"{name}.sdf").is_file() else None
    if data is None:
        continue
    if target == "read_fuzzer":
        (out / f"{name}.sdf").write_bytes(data)
    else:
        for mode in crypto.AES_MODES:
            stored = crypto.encrypt_file(data, "fuzzpass", mode)
            page0 = bytearray(stored[:4096])
            page0[188:192] = bytes([0x11, 0x22, 0x33, 0x44])  # fuzz_entry.hpp installs this salt's block
            (out / f"{name}_mode{mode}.bin").write_bytes(bytes([mode - 2]) + bytes(page0) + stored[4096:])
PY
  fi
  seeds+=("$extra")
fi

exec "build/fuzz/$target" "$work" "${seeds[@]}" \
  -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=1024 -rss_limit_mb=2048 \
  -max_len=65536 -report_slow_units=2 -print_final_stats=1 \
  -artifact_prefix=fuzz/crashes/"$target"- "$@"
