#!/usr/bin/env bash
# Formats the project's C++ files with clang-format (.clang-format at the root);
# with --check, changes nothing and fails when a file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
# The error-name file beside the certificate module is data read line by line, not code.
mapfile -t files < <(git ls-files '*.cpp' '*.h' ':!:kelvora/QELM/cError.h')
if [ "${1:-}" = "--check" ]; then
  exec clang-format --dry-run --Werror "${files[@]}"
fi
clang-format -i "${files[@]}"
