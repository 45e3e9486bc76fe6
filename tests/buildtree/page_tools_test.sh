#!/usr/bin/env bash
# A new build tree, configured and built while the tests of another tree run (CI builds its sanitizer
# trees beside them), must leave the installed page tools alone: the browser tests of the running
# tree read playwright-core from them. Configuring a tree and building its page-tool step must not
# reinstall them.
set -euo pipefail
src=$1
modules=$src/velm_ui/frontend/node_modules
if [ ! -d "$modules/playwright-core" ]; then
  echo "the page tools are not installed (scripts/page-tools)" >&2
  exit 1
fi
tree=$(mktemp -d)
marker=$modules/.left-alone-$$
trap 'rm -rf "$tree" "$marker"' EXIT
touch "$marker"
cmake -S "$src" -B "$tree" -G Ninja -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$tree" --target page_tools
if [ ! -f "$marker" ] || [ ! -d "$modules/playwright-core" ]; then
  echo "a new build tree reinstalled the page tools under the running tests" >&2
  exit 1
fi
echo "a new build tree left the page tools alone"
