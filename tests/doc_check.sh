#!/usr/bin/env bash
# Checks the manual page: it renders without a groff warning, has the usual
# sections, names the program's version, and documents every option of the
# usage text and of the option parser.
#
#   tests/doc_check.sh KADRIX_BIN doc/kadrix.1 [src/main.cpp]
#
# Exits 77 (a skip under CTest) when groff is not installed.
set -u
bin=$1 page=$2 source=${3:-}

if ! command -v groff >/dev/null; then
  echo "groff not installed: manual page not checked"
  exit 77
fi

status=0
fail() { echo "FAIL: $*"; status=1; }

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"

# The page as a reader sees it, without bold or underline; words that were
# hyphenated at a line end are joined, and typographic hyphens and minus
# signs read as the ASCII ones.
text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null |
  sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba' -e '}' -e 's/[‐−]/-/g')

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "FILE FORMATS" DIAGNOSTICS \
  "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done

usage=$("$bin" -h)
usage_status=$?
[ "$usage_status" -eq 255 ] || fail "$bin -h ended with $usage_status, not 255"
[ -n "$usage" ] || fail "$bin -h printed no usage text"

version=$("$bin" -V | sed -n 's/^Version: //p')
grep -qF "kadrix $version" <<<"$text" || fail "the page does not name version $version"

# Every word of the usage text that starts with a dash, after a blank,
# a bracket or a comma.
options=$(grep -oE -- '(^|[][ ,])--?[A-Za-z][A-Za-z-]*' <<<"$usage" | sed 's/^[][ ,]//')
[ -n "$options" ] || fail "no option found in the usage text"
if [ -n "$source" ]; then
  long=$(grep -oE '\{"[a-z][a-z-]*", *(no|required|optional)_argument' "$source" |
    sed -E 's/^\{"([^"]*)".*/--\1/')
  short=$(grep -oE 'getopt_long\([^"]*"[^"]*"' "$source" | sed -E 's/.*"([^"]*)"$/\1/' |
    tr -d ':' | sed 's/./-&\n/g')
  [ -n "$long" ] && [ -n "$short" ] || fail "no option table found in $source"
  options+=$'\n'"$long"$'\n'"$short"
fi

for option in $(sort -u <<<"$options"); do
  grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)" <<<"$text" ||
    fail "option $option is not in the manual page"
done

[ "$status" -eq 0 ] && echo "manual page: renders cleanly, $(sort -u <<<"$options" | wc -l) options documented"
exit "$status"
