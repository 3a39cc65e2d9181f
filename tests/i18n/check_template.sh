#!/bin/sh
# check_template.sh SOURCE_DIR MSGFMT
# po/kestrel.pot holds exactly the texts the code marks; every literal in the code's folders
# that holds text of the program's own language is marked (or is one of the few that never
# reach the operator, listed here); en.po translates every text of the template and nothing
# else; msgfmt's checks pass and its statistics count every message translated.
set -eu
src=$1
msgfmt=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
status=0

# Runs a gettext tool; its messages, without the warning about the log lines' "\r", go to
# $work/log. The tool's status is kept.
run() {
  rc=0
  "$@" 2> "$work/raw" || rc=$?
  grep -v "should not contain the '\\\\r' escape sequence" "$work/raw" > "$work/log" || true
  return $rc
}
fail() {
  echo "$1" >&2
  cat "$work/log" >&2
  status=1
}

sh "$src/po/extract.sh" "$src" "$work/marked.pot"
run msgcmp --use-untranslated "$src/po/kestrel.pot" "$work/marked.pot" ||
  fail "po/kestrel.pot lacks texts the code marks (cmake --build <dir> --target kestrel-pot):"
run msgcmp --use-untranslated "$work/marked.pot" "$src/po/kestrel.pot" ||
  fail "po/kestrel.pot has texts the code no longer marks (cmake --build <dir> --target kestrel-pot):"

# Every literal that holds a character outside ASCII, marked or not.
(cd "$src" && find app cli job link firmware -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) |
  LC_ALL=C sort) > "$work/files"
run xgettext --directory="$src" --files-from="$work/files" --output="$work/all.pot" --from-code=UTF-8 \
  --language=C++ --extract-all || fail "xgettext failed:"
run msggrep --msgid -E -e "$(printf '[^\001-\177]')" --output-file="$work/own.pot" "$work/all.pot" ||
  fail "msggrep failed:"
# Kept out: the vendor name the window gives the framework, never shown.
run msggrep --invert-match --msgid -F -e '应用程序向导生成的本地应用程序' --output-file="$work/shown.pot" \
  "$work/own.pot" || fail "msggrep failed:"
if [ -s "$work/shown.pot" ]; then
  if ! run msgcmp --use-untranslated "$src/po/kestrel.pot" "$work/shown.pot"; then
    # msgcmp names lines of shown.pot: show the texts themselves and where they are.
    sed -n 's/^.*shown\.pot:\([0-9]*\):.*$/\1/p' "$work/log" | while read -r line; do
      awk -v end="$line" 'NR < end && /^msgid / { text = "" } NR < end && /^(msgid |")/ { text = text $0 "\n" }
        NR == end { printf "%s", text }' "$work/shown.pot"
    done > "$work/unmarked"
    cp "$work/unmarked" "$work/log"
    fail "texts in the code that are not marked with tr() or trNoop():"
  fi
fi

run msgcmp "$src/po/en.po" "$src/po/kestrel.pot" || fail "po/en.po does not translate the whole template:"
run msgcmp --use-untranslated "$src/po/kestrel.pot" "$src/po/en.po" ||
  fail "po/en.po has texts the template does not:"

run "$msgfmt" --check --statistics -o "$work/en.mo" "$src/po/en.po" || fail "msgfmt --check failed:"
cat "$work/log"
if grep -q -e 'fuzzy' -e 'untranslated' "$work/log" || ! grep -q '^[0-9]* translated messages\.$' "$work/log"; then
  echo "msgfmt --statistics: not every message translated" >&2
  status=1
fi
exit $status
