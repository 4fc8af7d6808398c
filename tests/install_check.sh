#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there: every program
# in bin, runnable, and its manual page in share/man/man1, free of lint warnings and
# rendering without a warning.
#   usage: install_check.sh BUILD_DIR EXPECTED_COUNT
set -euo pipefail
build=$1 expected=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
failed=0 passed=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); else echo "FAILED: $1"; failed=$((failed + 1)); fi
}

programs=$(find "$prefix/bin" -maxdepth 1 -type f -perm -u+x | wc -l)
pages=$(find "$prefix/share/man/man1" -maxdepth 1 -name '*.1' | wc -l)
check "$programs programs installed, $expected expected" test "$programs" -eq "$expected"
check "$pages pages installed, $expected expected" test "$pages" -eq "$expected"

for program in "$prefix"/bin/*; do
  name=$(basename "$program")
  page="$prefix/share/man/man1/$name.1"
  check "$name has a page" test -f "$page"
  [ -f "$page" ] || continue
  if command -v mandoc >/dev/null; then
    check "$name.1 lints clean" bash -c 'out=$(mandoc -Tlint -Wwarning "$1" 2>&1) && [ -z "$out" ] || { echo "$out"; false; }' _ "$page"
  fi
  check "$name.1 renders without warnings" bash -c \
    'out=$(groff -ww -z -mandoc "$1" 2>&1) && [ -z "$out" ] || { echo "$out"; false; }' _ "$page"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
