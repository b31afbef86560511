#!/usr/bin/env bash
# The public types have the same sizes and alignments in two builds for one target (both files
# from type_sizes.sh), e.g. the glibc and the musl build for MIPS.
set -u
mine=$1 peer=$2
[ -s "$mine" ] || { echo "missing $mine"; exit 1; }
[ -s "$peer" ] || { echo "missing $peer (build the other configuration first)"; exit 1; }
if ! diff -u "$peer" "$mine"; then
  echo "public types differ between $peer and $mine"
  exit 1
fi
echo "$(wc -l <"$mine") types of equal size and alignment in $mine and $peer"
