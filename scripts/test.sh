#!/usr/bin/env bash
# Builds segment-uploader and runs every test, on a fresh Debian machine included.
#
#   scripts/test.sh                  every stage: format, threads, plain, asan, tsan, fuzz, arm64
#   scripts/test.sh --format         clang-format check of every C++ file git tracks against
#                                    .clang-format; any difference fails
#   scripts/test.sh --threads        clang build of the daemon's libraries and binary (compile
#                                    only, no tests) with -Wthread-safety and warnings as errors:
#                                    the mutex-guarded state marked GUARDED_BY
#                                    (common/thread_annotations.h) is checked at compile time
#   scripts/test.sh --plain          plain build (warnings as errors), whole suite
#   scripts/test.sh --asan           AddressSanitizer + UBSan + LeakSanitizer build, whole suite
#   scripts/test.sh --tsan           ThreadSanitizer build of the tests labelled "tsan": timers and
#                                    pollers, logger, media-kit reloads, registry under concurrent
#                                    refresh and lookup, and the daemon binary's runtime and
#                                    upload-cycle tests (the daemon itself built with TSan)
#   scripts/test.sh --fuzz           clang libFuzzer build; each fuzz target runs for
#                                    SEGUP_FUZZ_SECONDS (default 20) on a copy of its seed corpus
#   scripts/test.sh --arm64          arm64 cross build (cmake/toolchain-aarch64-linux-gnu.cmake,
#                                    warnings as errors); under Debian's qemu-user-static: the
#                                    unit tests, the daemon's end-to-end tests against this
#                                    machine's local cloud and MariaDB, and package_check on
#                                    the arm64 package (its installed daemon run end to end)
#
# Flags combine (--asan --tsan runs those two). Each stage has its own build directory
# (build-clang/, build/, build-asan/, build-tsan/, build-fuzz/, build-arm64/; the arm64 stage also builds
# the local cloud in build/). Any sanitizer report fails its test and with it the run; a
# failing step fails the run. Each stage prints its duration, and the run ends with a table of
# every stage's seconds and result and the total (also after a failure, which then ends the
# run with that stage's status).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

usage() { echo "usage: $0 [--format] [--threads] [--plain] [--asan] [--tsan] [--fuzz] [--arm64]" >&2; exit 2; }

stages=()
for arg in "$@"; do
  case "$arg" in
    --format) stages+=(format) ;;
    --threads) stages+=(threads) ;;
    --plain) stages+=(plain) ;;
    --asan) stages+=(asan) ;;
    --tsan) stages+=(tsan) ;;
    --fuzz) stages+=(fuzz) ;;
    --arm64) stages+=(arm64) ;;
    *) usage ;;
  esac
done
[ ${#stages[@]} -gt 0 ] || stages=(format threads plain asan tsan fuzz arm64)

deps_flags=()
[[ " ${stages[*]} " != *" arm64 "* ]] || deps_flags=(--arm64)
"$root/scripts/install-deps.sh" "${deps_flags[@]}"

jobs="$(nproc)"

configure() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

run_ctest() {
  local dir="$1"; shift
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600 -j "$jobs" "$@")
}

stage_format() {
  local files
  mapfile -t files < <(git -C "$root" ls-files -- '*.cc' '*.h')
  [ ${#files[@]} -gt 0 ] || { echo "format: no C++ file found" >&2; return 1; }
  clang-format --dry-run --Werror --style=file "${files[@]}"
  echo "format: ${#files[@]} files match .clang-format"
}

# Compile only, and only the daemon (its target pulls in every library it links): the
# thread-safety analysis is a compile-time check, and the tests, which take no locks of the
# daemon's, are left out to keep the stage short.
stage_threads() {
  local dir="$root/build-clang"
  CC=clang CXX=clang++ configure "$dir" -DSEGUP_WERROR=ON -DSEGUP_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS=-Wthread-safety
  cmake --build "$dir" -j "$jobs" --target segment-uploader
}

stage_plain() {
  configure "$root/build" -DSEGUP_WERROR=ON
  cmake --build "$root/build" -j "$jobs"
  run_ctest "$root/build"
}

# GCC's maybe-uninitialized analysis gives false alarms on sanitizer-instrumented code (for
# instance inside libstdc++ 12's std::regex under ASan); the plain stage keeps that warning.
sanitizer_cxx_flags="-Wno-maybe-uninitialized"

stage_asan() {
  configure "$root/build-asan" -DSEGUP_WERROR=ON -DSEGUP_SANITIZE=address \
    -DCMAKE_CXX_FLAGS="$sanitizer_cxx_flags"
  cmake --build "$root/build-asan" -j "$jobs"
  # Leaks are reported at process exit with a non-zero status, which fails the test (and a
  # daemon started by a test, whose exit status the test checks).
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1" \
  LSAN_OPTIONS="exitcode=23" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_ctest "$root/build-asan"
}

# The TSan stage builds the binaries of the tests labelled "tsan" and runs those tests. CMake
# gathers those binaries under the target segup_tsan_tests from the same label
# (tests/CMakeLists.txt); the end-to-end binary brings the daemon and the local cloud along,
# and the private database fixture comes along with the tests that require it.
stage_tsan() {
  local dir="$root/build-tsan"
  configure "$dir" -DSEGUP_WERROR=ON -DSEGUP_SANITIZE=thread -DCMAKE_CXX_FLAGS="$sanitizer_cxx_flags"
  cmake --build "$dir" -j "$jobs" --target segup_tsan_tests
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
    run_ctest "$dir" -L '^tsan$'
}

stage_fuzz() {
  local dir="$root/build-fuzz"
  CC=clang CXX=clang++ configure "$dir" -DSEGUP_FUZZ=ON -DSEGUP_SANITIZE=address \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
  cmake --build "$dir" -j "$jobs" --target segup_fuzzers
  "$root/fuzz/run-fuzzers.sh" "$dir" "${SEGUP_FUZZ_SECONDS:-20}"
}

# Left out under the emulator (qemu-user), each for a reason of the emulator's, not the
# daemon's: they run in the native stages.
#  - Runtime.SecondCopyUnderTheSameNameIsRefusedWhileTheFirstRuns: the single-instance check
#    reads the other process's /proc/<pid>/cmdline, which under the emulator names the
#    emulator, not the daemon.
#  - ServiceNotify.ASecondInstanceSaysReadyBeforeItsCleanExit: the same check, seen from the
#    service manager's side (the second copy never meets the first one under the emulator).
arm64_excluded=(
  'Runtime\.SecondCopyUnderTheSameNameIsRefusedWhileTheFirstRuns'
  'ServiceNotify\.ASecondInstanceSaysReadyBeforeItsCleanExit'
)

stage_arm64() {
  local dir="$root/build-arm64"
  # The local cloud and the private MariaDB are this machine's own (amd64); the daemon and
  # the tests are arm64 and run under the emulator (CMAKE_CROSSCOMPILING_EMULATOR).
  configure "$root/build" -DSEGUP_WERROR=ON
  cmake --build "$root/build" -j "$jobs" --target localcloud
  configure "$dir" -DSEGUP_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64-linux-gnu.cmake"
  cmake --build "$dir" -j "$jobs"
  local excluded
  excluded="$(IFS='|'; echo "${arm64_excluded[*]}")"
  SEGUP_LOCALCLOUD_BIN="$root/build/localcloud" run_ctest "$dir" -E "^($excluded)\$"
}

# Each stage's time and result, for the table printed at the end of the run.
stage_seconds=()
stage_results=()

# The table of the stages (a stage after a failed one shows "not run") and the run's total,
# set-up included, so a run that failed still says where its time went.
print_summary() {
  local i
  echo "=== summary ==="
  printf '%-8s %8s  %s\n' stage seconds result
  for i in "${!stages[@]}"; do
    printf '%-8s %8s  %s\n' "${stages[$i]}" "${stage_seconds[$i]:--}" "${stage_results[$i]:-not run}"
  done
  printf '%-8s %8s\n' total "$SECONDS"
}

failed=0
for i in "${!stages[@]}"; do
  s="${stages[$i]}"
  echo "=== $s stage ==="
  start=$SECONDS
  # The stage runs in a subshell of its own with errexit on, so that its first failing step
  # ends it as before while this loop still gets to print the summary.
  set +e
  (set -e; "stage_$s")
  rc=$?
  set -e
  stage_seconds[$i]=$((SECONDS - start))
  if [ "$rc" -ne 0 ]; then
    stage_results[$i]="failed (exit status $rc)"
    echo "=== $s stage failed in ${stage_seconds[$i]} s ==="
    failed=$rc
    break
  fi
  stage_results[$i]=passed
  echo "=== $s stage passed in ${stage_seconds[$i]} s ==="
done
print_summary
[ "$failed" -eq 0 ] || exit "$failed"
echo "all test stages passed: ${stages[*]}"
