#!/usr/bin/env bash
# Writes the size and alignment of every public type, and of the C library's types the public
# calls take, as "name size align" lines to out: the C ABI a build gives its users. Two builds
# for one target must write the same file (tests/abi/compare_type_sizes.sh).
# Usage: type_sizes.sh out cc nm top [compiler flags...]
set -euo pipefail
out=$1 cc=$2 nm=$3 top=$4; shift 4
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
headers=$(find "$top/include" "$top"/platform/*/include -name '*.h' | sort)
# Types: "typedef struct x {" and "typedef union x {" give x; a plain "struct x {" gives struct x.
types=$(for h in $headers; do
  sed -n -E -e 's/^typedef (struct|union) ([a-z_0-9]+) *\{.*/\2/p' -e 's/^(struct|union) ([a-z_0-9]+) *\{.*/\1 \2/p' "$h"
done | sort -u)
libc_types=("struct timespec" "struct timeval" time_t off_t pid_t size_t ssize_t socklen_t
            "struct sockaddr_in" "struct sockaddr_storage")
{
  echo '#define _GNU_SOURCE'
  echo '#include <sys/types.h>'
  echo '#include <sys/time.h>'
  echo '#include <netinet/in.h>'
  echo '#include <sys/socket.h>'
  echo '#include <time.h>'
  for h in $headers; do echo "#include \"$h\""; done
  while IFS= read -r t; do
    [ -n "$t" ] || continue
    id=${t// /_}
    echo "char ruzabi_size_$id[sizeof($t)]; char ruzabi_align_$id[__alignof__($t)];"
  done < <(printf '%s\n' "$types" "${libc_types[@]}")
} >"$tmp/t.c"
incs=(-I"$top/include"); for d in "$top"/platform/*/include; do incs+=(-I"$d"); done
"$cc" "$@" "${incs[@]}" -std=gnu99 -fno-common -c "$tmp/t.c" -o "$tmp/t.o"
declare -A size align
while read -r _ hex _ sym; do
  case $sym in
    ruzabi_size_*) size[${sym#ruzabi_size_}]=$((16#$hex)) ;;
    ruzabi_align_*) align[${sym#ruzabi_align_}]=$((16#$hex)) ;;
  esac
done < <("$nm" -S --defined-only "$tmp/t.o")
for n in "${!size[@]}"; do echo "$n ${size[$n]} ${align[$n]}"; done | sort >"$out.tmp"
[ -s "$out.tmp" ] || { echo "type_sizes: no types found" >&2; exit 1; }
mv "$out.tmp" "$out"
