#!/usr/bin/env bash
# Each argument is "shared-object|version-script|soname|source-dir". The dynamic symbols an object
# defines must be exactly the global names of its script, and so must the definitions its sources
# mark with RUZ_EXPORT or ULK_EXPORT (a name missing from either side is reported); its NEEDED
# entries only libc's pieces and the objects given.
set -u
fail=0
sonames=()
for pair in "$@"; do
  IFS='|' read -r _ _ soname _ <<<"$pair"
  sonames+=("$(printf '%s' "$soname" | sed 's/[.+]/\\&/g')")
done
ours=$(IFS='|'; echo "${sonames[*]}")
for pair in "$@"; do
  IFS='|' read -r so map soname src <<<"$pair"
  want=$(sed -e 's#/\*.*\*/##g' "$map" | tr -d ' \t' | grep -E '^[A-Za-z_][A-Za-z0-9_]*;$' | tr -d ';' | sort -u)
  have=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ {print $3}' | sed 's/@.*//' | grep -v -E '^(RUZ|ULK)[A-Z0-9_]*$' | sort -u)
  d=$(diff <(echo "$want") <(echo "$have"))
  if [ -n "$d" ]; then
    echo "$so: exports differ from $map (< missing, > unexpected):"; echo "$d"; fail=1
  fi
  # The name a mark stands before: the identifier just before the first "(" on its line. A mark
  # inside a macro marks the first argument of each use of the macro.
  marked=$(find "$src" -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort | xargs perl -ne '
    if (/^\s*#\s*define\s+(\w+)\(/) { $def = $1; }
    if (defined $def) {
      $macros{$def} = 1 if /(RUZ|ULK)_EXPORT/;
      undef $def unless /\\\s*$/;
      next;
    }
    next if /^\s*#/;
    print "$1\n" if /(?:RUZ|ULK)_EXPORT[^(]*?(\w+)\s*\(/;
    print "$2\n" if /^\s*(\w+)\(\s*(\w+)\s*,/ && $macros{$1};
    %macros = () if eof;' | sort -u)
  d=$(diff <(echo "$want") <(echo "$marked"))
  if [ -n "$d" ]; then
    echo "$src: export marks differ from $map (< not marked, > marked but not listed):"; echo "$d"; fail=1
  fi
  bad=$(readelf -d "$so" | awk -F'[][]' '/NEEDED/ {print $2}' |
    grep -v -E "^(libc\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux.*|$ours)\$")
  # Sanitizer builds add their runtimes.
  bad=$(echo "$bad" | grep -v -E '^(libasan|libubsan|libstdc\+\+|libm|libgcc_s)' || true)
  if [ -n "$bad" ]; then echo "$so: unexpected NEEDED: $bad"; fail=1; fi
  echo "$so: $(echo "$have" | grep -c .) exports and $(echo "$marked" | grep -c .) marks checked"
done
exit $fail
