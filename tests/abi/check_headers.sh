#!/usr/bin/env bash
# Every public header compiles on its own as C99 (pedantic, warnings as errors) and as C++.
set -u
top=$1
fail=0 n=0
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
incs=(-I"$top/include")
for d in "$top"/platform/*/include; do incs+=(-I"$d"); done
while IFS= read -r h; do
  n=$((n + 1))
  printf '#include "%s"\nint main(void) { return 0; }\n' "$h" > "$tmp/t.c"
  cp "$tmp/t.c" "$tmp/t.cpp"
  gcc -std=c99 -pedantic -Wall -Wextra -Werror "${incs[@]}" -fsyntax-only "$tmp/t.c" || { echo "C99: $h"; fail=1; }
  g++ -std=c++20 -Wall -Wextra -Werror "${incs[@]}" -fsyntax-only "$tmp/t.cpp" || { echo "C++: $h"; fail=1; }
done < <(find "$top/include" "$top"/platform/*/include -name '*.h' | sort)
echo "$n headers checked"
exit $fail
