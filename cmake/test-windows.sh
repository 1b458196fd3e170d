#!/bin/bash
# The Windows build checked under Wine (make test-windows runs this on a
# virtual X display, after the cross build and the Linux build):
#   1. the Wine prefix, made once and kept in build/windows/wineprefix;
#   2. the host-layer tests of the Windows build (CTest, each test program
#      run through cmake/wine-run.sh), less those listed in
#      cmake/windows-excluded.txt with the reason each cannot pass under Wine;
#   3. a module made by the Linux tool, updated by the Windows Flashwright
#      from its command line (/u) and through its main dialog (a UI script),
#      each update checked by the Linux tool's `flash verify`;
#   4. every executable tests/windows/*.sh, with the environment below.
# Environment for the scripts: WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES,
# DISPLAY, TESSARO_WIN_BIN (the Windows build's bin folder), TESSARO_LINUX_BIN
# (the Linux build's), TESSARO_SOURCE_DIR, and WINE (cmake/wine-run.sh: wine
# in that prefix, with the session begun as the tests need it).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
JOBS=${JOBS:-2}
WIN_BUILD=$here/build/windows
export TESSARO_WIN_BIN=$WIN_BUILD/bin
export TESSARO_LINUX_BIN=$here/build/default/bin
export TESSARO_SOURCE_DIR=$here
export WINEPREFIX=${WINEPREFIX:-$WIN_BUILD/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || command -v wine) || { echo "test-windows: wine is not installed" >&2; exit 1; }
WINESERVER=$(dirname "$wine")/wineserver
# Programs run through cmake/wine-run.sh: it makes the prefix and begins
# Wine's session when they are missing.
export WINE=$here/cmake/wine-run.sh
[ -n "${DISPLAY:-}" ] || { echo "test-windows: no X display (run it under xvfb-run)" >&2; exit 1; }
for p in tessaro flashwright bootstart clockmate; do
    [ -x "$TESSARO_WIN_BIN/$p.exe" ] || { echo "test-windows: $TESSARO_WIN_BIN/$p.exe is missing" >&2; exit 1; }
done
[ -x "$TESSARO_LINUX_BIN/tessaro" ] || { echo "test-windows: $TESSARO_LINUX_BIN/tessaro is missing" >&2; exit 1; }

now() { date +%s; }
t_start=$(now)
failed=()
work=""
finish() {
    # The wine processes of this prefix end with its server; the display
    # goes with xvfb-run.
    "$WINESERVER" -k 2>/dev/null
    "$WINESERVER" -w 2>/dev/null
    [ -n "$work" ] && [ ${#failed[@]} -eq 0 ] && rm -rf "$work"
}
trap finish EXIT

# 1. The prefix, and Wine's session for the whole run (cmake/wine-run.sh).
t0=$(now)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== preparing the Wine prefix $WINEPREFIX"
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1
    [ -f "$WINEPREFIX/system.reg" ] || { echo "test-windows: wineboot made no prefix" >&2; exit 1; }
    echo "   made in $(($(now) - t0)) s"
else
    echo "== Wine prefix $WINEPREFIX (kept from an earlier run)"
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1
fi

# 2. The host-layer tests.
t0=$(now)
exclude=$(grep -v '^\s*#' cmake/windows-excluded.txt | awk 'NF {print $1}' | paste -sd'|')
echo "== host-layer tests of the Windows build (sim, ui, tools) under Wine"
# Now and then under Wine a test program ends at once with no output at
# all (any test, about one in 500): a test is tried a second time before it
# counts as failed.
if ! ctest --preset windows -j "$JOBS" --repeat until-pass:2 -R '^(sim|ui|tools)\.|^suite\.' ${exclude:+-E "^($exclude)\$"}; then
    failed+=("host-layer tests")
fi
echo "   $(($(now) - t0)) s"

# 3. A module made on Linux, updated by the Windows Flashwright.
t0=$(now)
echo "== a module made by the Linux tool, updated by flashwright.exe"
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-win-e2e-XXXXXX")
T=$TESSARO_LINUX_BIN/tessaro
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# An OS image as make run builds it (the "ECEC" pointer to a ROM header
# spanning the image), its filler text naming the image.
os_image() {
    local name=$1 dir=$work/$1
    mkdir -p "$dir"
    { yes "Tessaro $name OS image, record 1. " | head -c 64
      printf 'ECEC\000\021\000\200\000\001\000\000'
      yes "Tessaro $name OS image, record 1. " | head -c 180
      printf '\000\000\000\000\000\000\000\000\000\020\000\200\374\017\010\200'
      head -c 68 /dev/zero
      yes "Tessaro $name OS image, record 1. " | head -c 392876; } >"$dir/r1.dat"
    yes "Tessaro $name OS image, record 2. " | head -c 65536 >"$dir/r2.dat"
    "$T" bin make "$work/$name.bin" --start 0x80001000 --length 0x80000 \
        --record "0x80001000:$dir/r1.dat" --record "0x80071000:$dir/r2.dat" --entry 0x80001000 >/dev/null
}
# flashwright.exe on the module; its exit code must be 1 (no restart).
flashwright() {
    local transcript=$1
    shift
    "$WINE" "$TESSARO_WIN_BIN/flashwright.exe" --module "$(winpath "$work/mod")" \
        --transcript "$(winpath "$transcript")" "$@" </dev/null
}
e2e() {
    "$T" init "$work/mod" --factory >/dev/null || return 1
    os_image first && os_image second || return 1
    "$T" put "$work/mod" "$work/first.bin" '\first.bin' >/dev/null &&
        "$T" put "$work/mod" "$work/second.bin" '\second.bin' >/dev/null || return 1

    # Unattended, from the command line: no box at all (an empty UI script
    # stops the run at the first one).
    : >"$work/empty.ui"
    flashwright "$work/unattended.txt" --ui "$(winpath "$work/empty.ui")" -- /u '\first.bin'
    local rc=$?
    [ $rc -eq 1 ] || { echo "unattended update: exit code $rc"; cat "$work/unattended.txt"; return 1; }
    grep -q '^box ' "$work/unattended.txt" && { echo "unattended update showed a box"; cat "$work/unattended.txt"; return 1; }
    grep -q '^end 102 0$' "$work/unattended.txt" || { echo "unattended update: no progress dialog ended"; cat "$work/unattended.txt"; return 1; }
    "$T" flash "$work/mod" verify "$work/first.bin" || { echo "unattended update: the flash does not verify"; return 1; }

    # Through the main dialog: Update, the file, OK to the warning about the
    # image now in place, No to the restart, then the version report.
    printf '%s\n' 'press 1002' 'file \second.bin' 'answer OK' 'answer NO' \
        'press 1004' 'answer OK' 'press 2' >"$work/dialog.ui"
    flashwright "$work/dialog.txt" --ui "$(winpath "$work/dialog.ui")"
    rc=$?
    [ $rc -eq 1 ] || { echo "update through the main dialog: exit code $rc"; cat "$work/dialog.txt"; return 1; }
    grep -q '^box "WARNING" "This Image will overwrite the following sections:\\nIMAGE' "$work/dialog.txt" ||
        { echo "update through the main dialog: no overwrite warning"; cat "$work/dialog.txt"; return 1; }
    grep -q '^box "BSP Version" "Bootloader (in Flash)' "$work/dialog.txt" ||
        { echo "update through the main dialog: no version report"; cat "$work/dialog.txt"; return 1; }
    "$T" flash "$work/mod" verify "$work/second.bin" || { echo "update through the main dialog: the flash does not verify"; return 1; }
    # The Linux tool reads what the Windows programs left: nothing runs.
    "$T" halt "$work/mod" >/dev/null
}
if e2e; then echo "   passed ($(($(now) - t0)) s)"; else failed+=("Linux module updated by flashwright.exe"); fi

# 4. The scripts of tests/windows.
for s in tests/windows/*.sh; do
    [ -f "$s" ] && [ -x "$s" ] || continue
    t0=$(now)
    echo "== $s"
    if "$s"; then echo "   passed ($(($(now) - t0)) s)"; else failed+=("$s"); fi
done

echo "== test-windows: $(($(now) - t_start)) s"
if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    [ -n "$work" ] && echo "(the module of the end-to-end case is kept in $work)"
    exit 1
fi
echo "all passed"
