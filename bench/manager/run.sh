#!/usr/bin/env bash
# The package-manager window against the engine alone, on a private desktop:
#   bench/manager/run.sh [ROUNDS]
# Each operation from the button to the result shown, beside the same engine
# call made directly, and the GUI thread's longest block meanwhile.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${ZEMO_BIN_DIR:-$here/build/bin}"
exec "$here/tests/support/private-desktop" -- "$bin/zemo-bench-manager" "${1:-10}"
