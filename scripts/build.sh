#!/usr/bin/env bash
# Installs the dependencies, configures (preset "dev": Debug with ASan and
# UBSan) and builds everything into build/. Extra arguments go to configure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev "$@" >/dev/null
cmake --build build
