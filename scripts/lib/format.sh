# The format check: fails when clang-format would change a tracked C or C++ source (.clang-format
# at the top of the tree). Sourced by scripts/test; the normal stage runs it first.

kestrel_clang_format="${KESTREL_CLANG_FORMAT:-clang-format-14}"

# kestrel_check_format [source dir]: lists each file clang-format would change, with the change,
# and fails if there is one.
kestrel_check_format() {
  local source="${1:-${KESTREL_SOURCE:-.}}" file changed=0
  if ! command -v "$kestrel_clang_format" >/dev/null; then
    echo "format: $kestrel_clang_format is missing (Debian package clang-format-14)" >&2
    return 1
  fi
  while IFS= read -r -d '' file; do
    if ! "$kestrel_clang_format" --style=file "$source/$file" | diff -u --label "$file" --label "$file (formatted)" \
        "$source/$file" -; then
      changed=$((changed + 1))
    fi
  done < <(git -C "$source" ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')
  if [ "$changed" -gt 0 ]; then
    echo "format: clang-format would change $changed file(s); run $kestrel_clang_format -i on them" >&2
    return 1
  fi
  echo "format: every tracked source is formatted"
}
