#!/usr/bin/env bash
# Runs harbell from a build directory on a configuration file, with the
# substitute engine of the same build on the search path.
set -euo pipefail
build="${1:?build directory}"
config="${2:?configuration file}"
export PATH="$build/engine/rovarir:$build/engine/mkfs_kessa4:$PATH"
export HARBELL_CONFIG="$config"
exec "$build/src/harbell"
