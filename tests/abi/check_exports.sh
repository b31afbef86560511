#!/usr/bin/env bash
# Each argument is "shared-object|version-script". The dynamic symbols an object defines must be
# exactly the global names of its script; its NEEDED entries only libc's pieces and our own objects.
set -u
fail=0
for pair in "$@"; do
  so=${pair%%|*} map=${pair#*|}
  want=$(sed -e 's#/\*.*\*/##g' "$map" | tr -d ' \t' | grep -E '^[A-Za-z_][A-Za-z0-9_]*;$' | tr -d ';' | sort -u)
  have=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ {print $3}' | sed 's/@.*//' | grep -v -E '^(RUZ|ULK)[A-Z0-9_]*$' | sort -u)
  d=$(diff <(echo "$want") <(echo "$have"))
  if [ -n "$d" ]; then
    echo "$so: exports differ from $map (< missing, > unexpected):"; echo "$d"; fail=1
  fi
  bad=$(readelf -d "$so" | awk -F'[][]' '/NEEDED/ {print $2}' | grep -v -E '^(libc\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux.*|libulkcsock\.so\.1|libulkipc\.so\.1|libdaemonctl\.so\.1|libhwwatchdog\.so\.1)$')
  # Sanitizer builds add their runtimes.
  bad=$(echo "$bad" | grep -v -E '^(libasan|libubsan|libstdc\+\+|libm|libgcc_s)' || true)
  if [ -n "$bad" ]; then echo "$so: unexpected NEEDED: $bad"; fail=1; fi
  echo "$so: $(echo "$have" | grep -c .) exports checked"
done
exit $fail
