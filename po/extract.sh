#!/bin/sh
# extract.sh SOURCE_DIR OUTPUT.pot [TRANSLATION.po...]
# The template of the operator's texts: every text marked tr("...") or trNoop("...") in the
# folders that show or define them. Locations name the file only, and the header carries no
# date, so the template changes only when the texts do. Each TRANSLATION.po given is merged
# with the new template (msgmerge: new texts come in untranslated, texts gone become obsolete).
set -eu
src=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$src" && find app cli job link firmware -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) |
  LC_ALL=C sort) > "$work/files"
if ! xgettext --directory="$src" --files-from="$work/files" --output="$work/out.pot" --from-code=UTF-8 \
  --language=C++ --keyword --keyword=tr --keyword=trNoop --add-location=file --sort-by-file \
  --package-name=kestrel --foreign-user --copyright-holder='' 2> "$work/errors"; then
  cat "$work/errors" >&2
  exit 1
fi
# The log lines end in "\r\n" as the window's message view wants them: not a mistake here.
grep -v "should not contain the '\\\\r' escape sequence" "$work/errors" >&2 || true
sed -e '/^"POT-Creation-Date:/d' -e '1s/.*/# The operator'"'"'s texts of Kestrel; the message ids are its own (Chinese) texts./' \
  "$work/out.pot" > "$out"
shift 2
for po in "$@"; do
  if ! msgmerge --quiet --update --backup=none --no-fuzzy-matching --add-location=file "$po" "$out" 2> "$work/errors"; then
    cat "$work/errors" >&2
    exit 1
  fi
  grep -v "should not contain the '\\\\r' escape sequence" "$work/errors" >&2 || true
done
