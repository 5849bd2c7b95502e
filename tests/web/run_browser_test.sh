#!/bin/sh
# Runs one browser test file under node's test runner once tests/web's npm
# packages are installed; without them it fails with one line saying how to
# get them, rather than with node's stack for a module it cannot find.
# Usage: run_browser_test.sh NODE TEST_FILE
if [ ! -d "$(dirname "$0")/node_modules/playwright-core" ]; then
  echo "tests/web/node_modules/playwright-core is missing: run tools/install-deps (npm ci in tests/web)"
  exit 1
fi
exec "$1" --test --test-reporter=spec "$2"
