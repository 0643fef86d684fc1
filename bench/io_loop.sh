#!/usr/bin/env bash
# End-to-end latency of a value across two controllers with real programs: a reading set at
# an I/O-module simulator, through controller A's AnalogInput and logic, A's published
# point, a relaying kivoctl serve, controller B's logic and DigitalOutput, to the value
# event at B's module simulator (tests/system/hardware_points_loop.sh builds the site).
#   bench/io_loop.sh BUILD_DIR [CHANGES (40)]
# Prints "module A input -> module B output: median ... ms, 90% ... ms, worst ... ms".
# Needs root (the controllers run in a network namespace of their own). KIVO_BENCH_SMOKE=1: 4 changes.
set -euo pipefail
build=$(cd "${1:?usage: io_loop.sh BUILD_DIR [CHANGES]}" && pwd)
changes=${2:-40}
[ "${KIVO_BENCH_SMOKE:-}" = 1 ] && changes=4
here=$(cd "$(dirname "$0")/.." && pwd)
KIVO_BINARY_DIR="$build" KIVO_SOURCE_DIR="$here" KIVO_LOOP_CHANGES="$changes" KIVO_LOOP_ONLY=1 \
  exec bash "$here/tests/system/hardware_points_loop.sh"
