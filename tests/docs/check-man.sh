#!/bin/sh
# Renders each manual page given as a terminal would (80 columns) and fails on any warning of
# groff or man, and on an @NAME@ the build left unfilled. Exits 77 (skip) without groff.
# Usage: check-man.sh PAGE...
command -v groff >/dev/null || { echo "SKIP: groff is not installed (groff-base)"; exit 77; }
status=0
for page in "$@"; do
  groff_says=$(groff -ww -man -Tutf8 -rLL=80n -z "$page" 2>&1)
  man_says=
  if command -v man >/dev/null; then
    man_says=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  fi
  unfilled=$(grep -n '@[A-Za-z_][A-Za-z0-9_]*@' "$page")
  if [ -n "$groff_says$man_says$unfilled" ]; then
    printf '%s:\n' "$page"
    printf '%s\n' "$groff_says" "$man_says" "$unfilled" | grep -v '^$'
    status=1
  fi
done
exit $status
