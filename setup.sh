#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (only what is missing), then
# configures and builds.
#   ./setup.sh build   install and build (default)
#   ./setup.sh demo    build, make a sample, convert it and show the result
#   ./setup.sh test    build and run every test, then again with the sanitizers
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
MODE=${1:-build}
JOBS=$(nproc 2>/dev/null || echo 2)

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  qt6-base-dev fonts-noto-cjk
  fuse3 libfuse3-dev
  libgtest-dev ffmpeg imagemagick sox xvfb xauth bsdutils
  clang libclang-rt-14-dev
  man-db dpkg-dev desktop-file-utils
  gettext qt6-translations-l10n
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    local SUDO=
    if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

build() { # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_tests() { # run_tests DIR
  QT_QPA_PLATFORM=offscreen ctest --test-dir "$1" --output-on-failure -j "$JOBS" --timeout 600
}

install_packages
case "$MODE" in
  build)
    build build
    ;;
  demo)
    build build
    exec "$ROOT/scripts/demo.sh" "$ROOT/build"
    ;;
  test)
    build build
    run_tests build
    echo "setup: sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
    build build-asan -DKOMRI_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
    ;;
  *)
    echo "usage: $0 [build|demo|test]" >&2
    exit 2
    ;;
esac
