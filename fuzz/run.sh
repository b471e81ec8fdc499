#!/usr/bin/env bash
# Builds one fuzzer with clang in build/fuzz (reused when present) and runs it for a bounded
# time over its checked-in seed corpus: fuzz/run.sh <target> [seconds].
# Exits 77 (skipped) when clang or libFuzzer is missing; any crash or build failure fails.
set -euo pipefail

target=${1:?usage: fuzz/run.sh <target> [seconds]}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: fuzzing skipped"
  exit 77
fi
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe_dir/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$probe_dir/probe.cpp" -o "$probe_dir/probe" 2>/dev/null; then
  echo "$cxx cannot link libFuzzer (libclang-rt-14-dev missing?): fuzzing skipped"
  exit 77
fi

# The fuzz tests of one ctest run share this build folder: one build in it at a time.
mkdir -p "$build"
(
  flock 9
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx"
  fi
  cmake --build "$build" --target "fuzz_$target"
) 9>"$build/.build-lock"

# New inputs go to a scratch folder; the checked-in seeds stay as they are.
scratch=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$scratch" "$artifacts"
# libFuzzer's own exit code for a crash is 77 by default, which would read as "skipped".
if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -error_exitcode=1 -timeout_exitcode=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$scratch" "$root/fuzz/corpus/$target"; then
  echo "fuzz_$target failed; the input is in $artifacts"
  exit 1
fi
