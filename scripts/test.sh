#!/usr/bin/env bash
# Builds segment-uploader and runs every test, on a fresh Debian machine included.
#
#   scripts/test.sh            plain build (warnings as errors), then the ASan+UBSan build
#   scripts/test.sh --plain    plain build only
#   scripts/test.sh --asan     AddressSanitizer + UBSan build only
#
# Each build has its own directory (build/, build-asan/). A failing step fails the run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

stages=(plain asan)
case "${1:-}" in
  "") ;;
  --plain) stages=(plain) ;;
  --asan) stages=(asan) ;;
  *) echo "usage: $0 [--plain|--asan]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"

jobs="$(nproc)"

run_stage() {
  local name="$1" dir="$2"; shift 2
  echo "=== $name build in $dir ==="
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEGUP_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests ==="
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600 -j "$jobs")
}

for s in "${stages[@]}"; do
  case "$s" in
    plain) run_stage plain "$root/build" ;;
    asan)
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        run_stage "asan+ubsan" "$root/build-asan" -DSEGUP_SANITIZE=address ;;
  esac
done
echo "all test stages passed"
