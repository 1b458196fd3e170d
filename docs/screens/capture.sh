#!/bin/bash
# Takes the pictures of Flashwright's dialogs and message boxes in docs/screens/
# (make screens): the Windows program with the win32 front end under Wine on
# a virtual display, on modules made by the Linux tool, each run driven by a
# UI script. The front end holds every scripted action while the file named
# by TESSARO_WIN32_HOLD is there (it writes the caption of the window the
# action is for into it): this script takes that window with ImageMagick's
# import, then removes the file and the action goes on.
#
# Environment: TESSARO_WIN_BIN, TESSARO_LINUX_BIN, WINEPREFIX as for
# tests/windows; OUT (default docs/screens).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
: "${TESSARO_WIN_BIN:=$root/build/windows/bin}"
: "${TESSARO_LINUX_BIN:=$root/build/default/bin}"
: "${WINEPREFIX:=$root/build/windows/wineprefix}"
: "${WINEDEBUG:=-all}"
: "${OUT:=$root/docs/screens}"
# No Mono or Gecko offers; a program that crashes ends without a debugger.
WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export TESSARO_WIN_BIN TESSARO_LINUX_BIN WINEPREFIX WINEDEBUG WINEDLLOVERRIDES OUT
export TESSARO_IDLE_TIME=0

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

T=$TESSARO_LINUX_BIN/tessaro
WF=$TESSARO_WIN_BIN/flashwright.exe
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wine wineboot -i >/dev/null 2>&1
fi
# No window manager on the display: Wine draws the frames itself.
if ! grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    wineserver -w 2>/dev/null || true
fi

work=$(mktemp -d /tmp/flashwright-screens.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$OUT"

# Images: a good one of two records over four erase blocks (the erase and
# each record take long enough to be seen), and bad ones for the boxes.
head -c 393216 /dev/urandom >"$work/rec1.dat"
head -c 65536 /dev/urandom >"$work/rec2.dat"
"$T" bin make "$work/os.bin" --start 0x80001000 --length 0x100000 \
    --record 0x80001000:"$work/rec1.dat" --record 0x80071000:"$work/rec2.dat" >/dev/null
head -c 4096 /dev/urandom >"$work/notbin.bin"
head -c 2000 "$work/os.bin" >"$work/short.bin"
cp "$work/os.bin" "$work/badcrc.bin"
printf '\x5a' | dd of="$work/badcrc.bin" bs=1 seek=1000 conv=notrunc status=none
"$T" bin make "$work/stray.bin" --start 0x80001000 --length 0x1000 \
    --record 0x80001000:"$work/rec2.dat" >/dev/null 2>&1 || true

"$T" init "$work/base" --factory >/dev/null
for f in os notbin short badcrc stray; do
    [ -f "$work/$f.bin" ] && "$T" put "$work/base" "$work/$f.bin" "\\$f.bin"
done

# shoot NAME SHOTS -- SCRIPT-LINES... [-- COMMAND LINE]: one run on a fresh
# copy of the module. SHOTS names the picture for each scripted action in
# turn ("-": none), by the caption of the window the action waits in.
shoot() {
    local name=$1 shots=$2
    shift 3
    local script=() args=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        script+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift && args=("$@")
    rm -rf "$work/m"
    cp -a "$work/base" "$work/m"
    if [ "$name" = erase-error ]; then
        # The third erase block of the image fails to erase.
        sed -i "/^model = 'nor-pair'/a\\
\\
    [[device.fault]]\\
    block = 0x100000\\
    kind = 'erase-fails'" "$work/m/module.toml"
    fi
    printf '%s\n' "${script[@]}" >"$work/ui"
    local hold=$work/hold
    rm -f "$hold"
    TESSARO_WIN32_HOLD=$hold timeout 300 wine "$WF" --module "$work/m" --ui win32 \
        --ui-script "$work/ui" --transcript "$work/$name.txt" ${args[@]+"${args[@]}"} \
        2>>"$work/wine.err" &
    local pid=$! shot caption id
    for shot in $shots; do
        until [ -f "$hold" ]; do
            if ! kill -0 $pid 2>/dev/null; then
                echo "screens: $name ended before its picture $shot" >&2
                cat "$work/$name.txt" >&2
                return 1
            fi
            sleep 0.05
        done
        caption=$(head -1 "$hold")
        if [ "$shot" != - ]; then
            id=$(xdotool search --onlyvisible --name "^$(printf '%s' "$caption" |
                sed 's/[][\.*^$]/\\&/g')\$" | tail -1)
            import -window "$id" "$OUT/$shot.png"
            echo "screens: $shot.png ($caption)"
        fi
        rm -f "$hold"
    done
    # Any action past the pictures goes on at once.
    while kill -0 $pid 2>/dev/null; do
        rm -f "$hold"
        sleep 0.05
    done
    wait $pid || true
}

# The main path: the dialog, the file, the overwrite warning, the erase and
# a record in progress, the reset question, then the version report.
shoot main "main open-file warning-overwrite progress-erase progress-record reset - version -" -- \
    'press 1002' 'file \os.bin' 'answer OK' \
    'wait 1004 "Erasing Flash Sector at 0010*"' 'press 9999' \
    'wait 1004 "Section: 000f0000*"' 'press 9999' \
    'answer NO' 'press 1004' 'answer OK' 'press 2'
# The registry buttons.
shoot registry "- registry-saved - registry-cleared -" -- \
    'press 1001' 'answer OK' 'press 1000' 'answer OK' 'press 2'
# Abort: before the erase, and while a record is written.
shoot abort-early "- - - abort-before-erase -" -- \
    'press 1002' 'file \os.bin' 'wait 1004 Checking*' 'press 2' 'answer OK' 'press 2'
shoot abort-late "- - - - abort-incomplete -" -- \
    'press 1002' 'file \os.bin' 'answer OK' 'wait 1004 Section*' 'press 2' 'answer OK' \
    'press 2'
# Error boxes of unattended updates.
shoot not-bin "error-not-bin" -- 'answer OK' -- /u '\notbin.bin'
shoot short "error-end-of-file" -- 'answer OK' -- /u '\short.bin'
shoot bad-crc "error-bad-crc" -- 'answer OK' -- /u '\badcrc.bin'
if [ -f "$work/stray.bin" ]; then
    shoot stray "error-outside-image" -- 'answer OK' -- /u '\stray.bin'
fi
shoot missing "error-open" -- 'answer OK' -- /u '\none.bin'
shoot erase-error "error-erase" -- 'answer OK' -- /u '\os.bin'

timeout 60 wineserver -w 2>/dev/null || true
echo "screens: in $OUT"
