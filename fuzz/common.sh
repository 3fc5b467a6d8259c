# Shared by smoke.sh and run.sh: configure and build the fuzz targets with
# clang under ${LN_BUILD_ROOT:-<repo>/build}/fuzz, never in the source tree.
fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fuzz_out=${LN_BUILD_ROOT:-$fuzz_root/build}
fuzz_build=$fuzz_out/fuzz
fuzz_targets=(reply host editor)

fuzz_configure_and_build() {
  CXX=${LN_FUZZ_CXX:-clang++} cmake -S "$fuzz_root" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLN_BUILD_FUZZERS=ON -DLN_BUILD_TOOLS=OFF -DLN_BUILD_TESTS=OFF -DLN_BUILD_BENCHMARKS=OFF \
    ${LN_WERROR:+-DLN_WERROR=$LN_WERROR} >/dev/null
  cmake --build "$fuzz_build" -j "$(nproc)" --target "${fuzz_targets[@]/#/fuzz_}" >/dev/null
}

# Options every run uses: memory and time per input bounded, so a runaway
# allocation or loop in the driver shows as a failure.
fuzz_options=(-rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 -print_final_stats=1)
