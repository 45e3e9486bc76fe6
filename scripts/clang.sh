# Sourced by the scripts that build a tree with clang (scripts/sanitize, scripts/fuzz-smoke): sets
# cxx and cc to the full paths of the clang++ it is given (clang++-19 when none) and its C compiler,
# or ends the script saying how to install it. clang 19 is the oldest Debian clang whose C++23 mode
# the project's std::expected needs.
clang_name=${1:-clang++-19}
if ! cxx=$(command -v "$clang_name"); then
  echo "$(basename "$0"): $clang_name not found (bash scripts/setup clang installs it)" >&2
  exit 2
fi
cc=${cxx/clang++/clang}
