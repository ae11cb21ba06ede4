#!/usr/bin/env bash
# Installs what the build needs, builds tav and docker-credential-tavrin in
# release form side by side in build/release/app, and runs tav with the given
# arguments:  scripts/tav.sh repo list --hostname ...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAV_TESTS=OFF -DTAV_BENCH=OFF >/dev/null
cmake --build "$root/build/release" --target tav docker-credential-tavrin >/dev/null
exec "$root/build/release/app/tav" "$@"
