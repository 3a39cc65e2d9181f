# Line coverage of the session code by the fuzzers' corpora. Sourced by scripts/test; call
# fuzz_coverage <build-dir> <jobs>: builds a clang coverage tree of the fuzzers in
# <build-dir>, runs each fuzzer once over every input of its corpus in fuzz/corpus/, and prints
# llvm-cov's line coverage of the wired and the wireless session files (target: 85 % each).
# It reports; it does not fail the run.
fuzz_coverage() {
  local cov_build="$1" jobs="${2:-4}"
  local files=(link/wired/src/WiredLink.cpp link/wireless/src/WirelessSession.cpp)
  local flags="-fprofile-instr-generate -fcoverage-mapping"
  rm -rf "$cov_build"
  CC=clang CXX=clang++ cmake -S . -B "$cov_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTREL_BUILD_FUZZ=ON -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_APP=OFF -DKESTREL_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
  cmake --build "$cov_build" -j "$jobs" --target fuzz_wired_replies fuzz_wireless_replies >/dev/null
  local name
  for name in wired_replies wireless_replies; do
    LLVM_PROFILE_FILE="$cov_build/$name.profraw" "$cov_build/bin/fuzz_$name" -runs=0 "fuzz/corpus/$name" >/dev/null 2>&1
  done
  llvm-profdata-14 merge -sparse "$cov_build"/*.profraw -o "$cov_build/fuzz.profdata"
  echo "fuzz coverage of the session files (lines; target 85 %):"
  llvm-cov-14 report "$cov_build/bin/fuzz_wired_replies" -object "$cov_build/bin/fuzz_wireless_replies" \
    -instr-profile="$cov_build/fuzz.profdata" "${files[@]}" |
    awk '/^[^ -]/ && $1 != "Filename" { printf "  %-45s %s of %s lines uncovered, %s covered\n", $1, $9, $8, $10 }'
}
