#!/usr/bin/env bash
# The installed tree as its users meet it. For each build directory given (native, then MIPS with
# the cross toolchain, then MIPS against musl): installs it with DESTDIR into a staging root under the prefix /usr, so the
# files are used away from the prefix they were installed for (relocation); checks the layout (real
# file, SONAME link and development link per object, every public header of the source tree in the
# one include tree, the tools, their man pages rendered by man -l without warnings, LICENSE and
# CHANGELOG.md); compiles each installed header with nothing but the flags of
# ruzovivirevo.pc; links a program through each component's .pc; finds every imported target of
# the CMake package; builds examples/ with its Makefile (pkg-config) and with its CMakeLists.txt
# (find_package); and, as root, runs both builds of the example (the MIPS ones under qemu-mips) in
# a throwaway network namespace, adds a route there with ip and waits for the example to log it.
#
#   tests/install/check_install.sh NATIVE_BUILD_DIR [MIPS_BUILD_DIR [MUSL_BUILD_DIR]]
#
# Exits non-zero on the first failed check, naming it.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/ruz-install.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "check_install: $*" >&2; exit 1; }
say() { echo "check_install: $*"; }

version=$(sed -n 's/^#define RUZOVIVIREVO_VERSION_STRING "\(.*\)"$/\1/p' "$top/include/ruzovivirevo/version.h")
[ -n "$version" ] || fail "no RUZOVIVIREVO_VERSION_STRING in include/ruzovivirevo/version.h"
minor_patch=${version#*.}
components=(ruzovivirevo ulkcsock ulkipc daemonctl hwwatchdog)
declare -A soname=([ruzovivirevo]=ruzovivirevo.so.2 [ulkcsock]=libulkcsock.so.1 [ulkipc]=libulkipc.so.1
                   [daemonctl]=libdaemonctl.so.1 [hwwatchdog]=libhwwatchdog.so.1)
declare -A header=([ruzovivirevo]=ruzovivirevo/setup.h [ulkcsock]=ulkcsock.h [ulkipc]=ulkipc.h
                   [daemonctl]=daemonctl.h [hwwatchdog]=hwwatchdog.h)

# check_tree ARCH BUILD_DIR CC: installs and checks one build; leaves the example programs in
# $work/$arch/{make,cmake}/netwatchd.
check_tree() {
  local arch=$1 build=$2 cc=$3 cmake_extra=()
  local stage=$work/$arch/root prefix=$work/$arch/root/usr
  [ "$arch" = mips ] && cmake_extra=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/mips-linux-gnu.cmake")
  [ "$arch" = musl ] && cmake_extra=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/mips-linux-musl.cmake"
                                     -DRUZ_MUSL_ROOT="$musl_root")
  say "$arch: install $build into $stage (prefix /usr)"
  DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/$arch-install.log" 2>&1 ||
    { cat "$work/$arch-install.log"; fail "$arch: cmake --install failed"; }
  local f
  while IFS= read -r f; do
    [ -e "$stage$f" ] || [ -L "$stage$f" ] || fail "$arch: $f was not installed under DESTDIR"
  done <"$build/install_manifest.txt"

  local lib=$prefix/lib c so real dev
  for c in "${components[@]}"; do
    so=${soname[$c]}
    real=$so.$minor_patch
    dev=$lib/lib${so#lib}
    dev=${dev%.so.*}.so
    [ -f "$lib/$real" ] && [ ! -L "$lib/$real" ] || fail "$arch: $lib/$real is not the real file"
    [ "$(readlink "$lib/$so")" = "$real" ] || fail "$arch: $lib/$so does not point to $real"
    [ "$(readlink "$dev")" = "$so" ] || fail "$arch: $dev does not point to $so"
    readelf -d "$lib/$real" | grep -q "Library soname: \[$so\]" || fail "$arch: SONAME of $real is not $so"
    [ -f "$lib/pkgconfig/$c.pc" ] || fail "$arch: no $c.pc"
  done
  for t in duzctl exampled hwwatchdogd ruzdiag ruzmon; do
    [ -x "$prefix/bin/$t" ] || fail "$arch: tool $t not installed"
  done
  [ -f "$prefix/share/doc/ruzovivirevo/README.md" ] || fail "$arch: README not installed"
  local d
  for d in LICENSE CHANGELOG.md; do
    [ -f "$prefix/share/doc/ruzovivirevo/$d" ] || fail "$arch: $d not installed"
  done
  # A man page for every tool and every page of doc/man, each rendered without a warning.
  local page pages=0 warnings
  for t in duzctl exampled hwwatchdogd ruzdiag ruzmon; do
    [ -f "$prefix/share/man/man1/$t.1" ] || fail "$arch: no man page for $t"
  done
  for page in "$top"/doc/man/*.1; do
    page=$prefix/share/man/man1/$(basename "$page")
    [ -f "$page" ] || fail "$arch: $(basename "$page") not installed"
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$arch: man -l $page failed"
    [ -z "$warnings" ] || fail "$arch: man -l $page warns: $warnings"
    pages=$((pages + 1))
  done
  say "$arch: $pages man pages render without warnings"
  for c in "${components[@]}"; do
    grep -q '^License: LGPL-2.1-or-later$' "$prefix/lib/pkgconfig/$c.pc" || fail "$arch: $c.pc names no licence"
  done
  [ -f "$prefix/share/doc/ruzovivirevo/examples/netwatchd.c" ] || fail "$arch: examples not installed"
  bash -n "$prefix/share/bash-completion/completions/duzctl" || fail "$arch: no usable bash completion for duzctl"

  # Every public header of the tree is installed, and compiles with ruzovivirevo.pc's flags alone.
  local pc=(env PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH= pkg-config)
  "${pc[@]}" --validate ruzovivirevo || fail "$arch: ruzovivirevo.pc does not validate"
  [ "$("${pc[@]}" --modversion ruzovivirevo)" = "$version" ] || fail "$arch: ruzovivirevo.pc is not version $version"
  local cflags h n=0
  cflags=$("${pc[@]}" --cflags ruzovivirevo) || fail "$arch: pkg-config --cflags ruzovivirevo failed"
  while IFS= read -r h; do
    [ -f "$prefix/include/$h" ] || fail "$arch: public header $h not installed"
    printf '#include <%s>\nint main(void) { return 0; }\n' "$h" >"$work/h.c"
    # shellcheck disable=SC2086
    $cc -std=c99 -Wall -Wextra -Werror $cflags -fsyntax-only "$work/h.c" ||
      fail "$arch: <$h> does not compile with: $cflags"
    n=$((n + 1))
  done < <(cd "$top/include" && find . -name '*.h' | sed 's#^\./##'
           for d in "$top"/platform/*/include; do (cd "$d" && find . -name '*.h' | sed 's#^\./##'); done)
  say "$arch: $n headers compile with '$cflags'"

  # Each component's .pc links its object.
  for c in "${components[@]}"; do
    printf '#include <%s>\nint main(void) { return 0; }\n' "${header[$c]}" >"$work/l.c"
    # shellcheck disable=SC2046
    $cc "$work/l.c" -o "$work/l" -Wl,--no-as-needed $("${pc[@]}" --cflags --libs "$c") ||
      fail "$arch: a program does not link with $c.pc"
    readelf -d "$work/l" | grep -q "Shared library: \[${soname[$c]}\]" ||
      fail "$arch: linking with $c.pc does not bring ${soname[$c]}"
  done

  # The CMake package: every imported target, with include directories.
  mkdir -p "$work/$arch/pkgcheck"
  cat >"$work/$arch/pkgcheck/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(pkgcheck C)
find_package(ruzovivirevo $version EXACT CONFIG REQUIRED)
foreach(t ${components[*]})
  if(NOT TARGET ruzovivirevo::\${t})
    message(FATAL_ERROR "no imported target ruzovivirevo::\${t}")
  endif()
  get_target_property(inc ruzovivirevo::\${t} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT inc STREQUAL "$prefix/include")
    message(FATAL_ERROR "ruzovivirevo::\${t} includes \${inc}")
  endif()
endforeach()
EOF
  cmake -S "$work/$arch/pkgcheck" -B "$work/$arch/pkgcheck/build" "${cmake_extra[@]}" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/$arch-pkgcheck.log" 2>&1 ||
    { cat "$work/$arch-pkgcheck.log"; fail "$arch: the CMake package is broken"; }

  say "$arch: example with pkg-config (make)"
  mkdir -p "$work/$arch/make"
  cp "$top"/examples/* "$work/$arch/make/"
  PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH='' make -s -C "$work/$arch/make" CC="$cc" ||
    fail "$arch: the example does not build with its Makefile"
  say "$arch: example with find_package (cmake)"
  cmake -S "$top/examples" -B "$work/$arch/cmake" -G Ninja "${cmake_extra[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
      >"$work/$arch-example.log" 2>&1 && ninja -C "$work/$arch/cmake" >>"$work/$arch-example.log" 2>&1 ||
    { cat "$work/$arch-example.log"; fail "$arch: the example does not build with CMake"; }
}

# run_example ARCH PROGRAM...: in the current (throwaway) namespace, starts the example in the
# foreground, waits for it to be watching, adds a route and waits for its line, stops it with
# SIGTERM; it must end with status 0.
run_example() {
  local arch=$1; shift
  local log=$work/$arch-run.log deadline
  ip link set lo up
  ip route flush table main 2>/dev/null
  LD_LIBRARY_PATH=$work/$arch/root/usr/lib "$@" -f >"$log" 2>&1 &
  local pid=$!
  wait_for() {
    deadline=$((SECONDS + 60))
    until grep -q "$1" "$log"; do
      kill -0 "$pid" 2>/dev/null || { cat "$log"; fail "$arch: the example ended before logging '$1'"; }
      [ $SECONDS -lt $deadline ] || { kill "$pid"; cat "$log"; fail "$arch: no '$1' within 60 s"; }
      sleep 0.1
    done
  }
  wait_for "watching addresses and routes"
  ip route add 10.77.0.0/24 dev lo metric 7
  wait_for "route 10.77.0.0/24 dev lo table 254 metric 7 added"
  kill -TERM "$pid"
  wait "$pid" || { cat "$log"; fail "$arch: the example did not end with status 0 on SIGTERM"; }
  ip route del 10.77.0.0/24 dev lo metric 7
}

native=${1:?usage: check_install.sh NATIVE_BUILD_DIR [MIPS_BUILD_DIR [MUSL_BUILD_DIR]]}
mips=${2:-}
musl=${3:-}
musl_root=
if [ -n "$musl" ]; then
  musl_root=$(sed -n 's/^RUZ_MUSL_ROOT:[A-Z]*=//p' "$musl/CMakeCache.txt")
  [ -x "$musl_root/bin/mips-linux-musl-gcc" ] || fail "musl: no toolchain named in $musl/CMakeCache.txt"
fi
if [ "${RUZ_IN_NETNS:-}" != 1 ]; then
  check_tree native "$native" gcc
  [ -n "$mips" ] && check_tree mips "$mips" mips-linux-gnu-gcc
  [ -n "$musl" ] && check_tree musl "$musl" "$musl_root/bin/mips-linux-musl-gcc"
  if [ "$(id -u)" -ne 0 ]; then
    say "running the example skipped (needs root for a network namespace)"
    exit 0
  fi
  # The same script again, inside a network namespace of its own, over the trees built above.
  RUZ_IN_NETNS=1 RUZ_INSTALL_WORK=$work unshare -n "$0" "$@" || exit 1
  say "all checks passed"
  exit 0
fi

trap - EXIT
work=$RUZ_INSTALL_WORK
for way in make cmake; do
  say "native: run the $way build in a fresh namespace"
  run_example native "$work/native/$way/netwatchd"
  if [ -n "$mips" ]; then
    say "mips: run the $way build under qemu-mips"
    run_example mips qemu-mips -L /usr/mips-linux-gnu "$work/mips/$way/netwatchd"
  fi
  if [ -n "$musl" ]; then
    say "musl: run the $way build under qemu-mips with musl's loader"
    run_example musl qemu-mips -L "$musl_root/sysroot" "$work/musl/$way/netwatchd"
  fi
done
