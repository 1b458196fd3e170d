#!/bin/bash
# Flashwright's dialogs in the real Win32 dialog manager (the win32 front
# end, under Wine on a virtual display), on modules made by the Linux tool:
# an unattended update, the main dialog with the overwrite warning, the
# progress, an Abort, and the version report driven by real input events
# (xdotool clicks on the drawn buttons). Each scripted run is also run by
# the Linux program on a copy of the same module: the transcripts must be
# the same. The flash is checked with the Linux tool afterwards.
#
# Environment (make test-windows sets it): WINEPREFIX, DISPLAY,
# TESSARO_WIN_BIN (the Windows build's bin folder), TESSARO_LINUX_BIN (the
# Linux build's). Without a display the script runs itself under xvfb-run.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
: "${TESSARO_WIN_BIN:=$root/build/windows/bin}"
: "${TESSARO_LINUX_BIN:=$root/build/default/bin}"
: "${WINEPREFIX:=$root/build/windows/wineprefix}"
: "${WINEDEBUG:=-all}"
# No Mono or Gecko offers; a program that crashes ends without a debugger
# (winedbg would wait for somebody and keep the prefix's server up).
WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export TESSARO_WIN_BIN TESSARO_LINUX_BIN WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
export TESSARO_IDLE_TIME=0

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

T=$TESSARO_LINUX_BIN/tessaro
LF=$TESSARO_LINUX_BIN/flashwright
WF=$TESSARO_WIN_BIN/flashwright.exe
for f in "$T" "$LF" "$WF"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "flashwright_gui: $f is not built" >&2; exit 1; }
done
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wine wineboot -i >/dev/null 2>&1
fi
# No window manager runs on the virtual display: Wine draws the windows'
# frames itself and does not wait for a manager to take a window away
# (else every dialog and box that closes costs two seconds).
if ! grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    timeout 60 wineserver -w 2>/dev/null || true
fi

work=$(mktemp -d /tmp/flashwright-gui.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ "${failed:-1}" = 0 ] || [ -z "${TESSARO_KEEP_FAILED:-}" ]; then
        rm -rf "$work"
    else
        echo "flashwright_gui: kept $work" >&2
    fi
}
trap cleanup EXIT

failed=0
pass() { echo "ok   $1"; }
fail() {
    echo "FAIL $1" >&2
    failed=1
}

# A factory module and an image on it; then copies of it for each run.
"$T" init "$work/base" --factory >/dev/null
head -c 200000 /dev/urandom >"$work/kernel.dat"
"$T" bin make "$work/os.bin" --start 0x80001000 --length 0x40000 \
    --record 0x80001000:"$work/kernel.dat" >/dev/null
"$T" put "$work/base" "$work/os.bin" '\os.bin'
module() {
    rm -rf "$work/$1"
    cp -a "$work/base" "$work/$1"
    echo "$work/$1"
}

# Runs the Windows program with the win32 front end; its transcript in $2.
win() {
    local mod=$1 transcript=$2
    shift 2
    timeout 120 wine "$WF" --module "$mod" --ui win32 --transcript "$transcript" "$@" \
        2>>"$work/wine.err" || true
}

# The same script through the win32 front end and through the Linux
# program's script front end, on copies of one module: same transcript.
scripted() {
    local name=$1 script=$2
    shift 2
    printf '%s\n' "$@" >"$work/$name.ui"
    local wm lm
    wm=$(module "$name-win")
    lm=$(module "$name-linux")
    run_module=$wm
    win "$wm" "$work/$name-win.txt" --ui-script "$work/$name.ui" $script
    "$LF" --module "$lm" --ui "$work/$name.ui" --transcript "$work/$name-linux.txt" $script \
        2>>"$work/linux.err" || true
    if ! diff -u "$work/$name-linux.txt" "$work/$name-win.txt" >"$work/$name.diff"; then
        fail "$name: the win32 transcript differs from the Linux one"
        cat "$work/$name.diff" >&2
        return 1
    fi
}

verify() {
    "$T" flash "$1" verify "$work/os.bin" >"$work/verify.out" 2>&1
}

# 1. An unattended update: the progress dialog only, then the image in flash.
m=$(module unattended)
win "$m" "$work/unattended.txt" -- /u '\os.bin'
if grep -q '^dialog 102 "Updating IMAGE"$' "$work/unattended.txt" &&
    grep -q '^end 102 0$' "$work/unattended.txt" && ! grep -q '^box ' "$work/unattended.txt" &&
    verify "$m"; then
    pass "unattended update"
else
    fail "unattended update"
    cat "$work/unattended.txt" "$work/verify.out" >&2 || true
fi

# 2. The main dialog: Update, the file, OK to the overwrite warning, the
#    progress of the erase and the record, No to the reset question.
if scripted main "" 'press 1002' 'file \os.bin' 'answer OK' 'wait 1004 Erasing*' \
    'answer NO' 'press 2'; then
    m=$run_module
    t=$work/main-win.txt
    if grep -q '^box "WARNING" "This Image will overwrite the following sections:\\nIMAGE' "$t" &&
        grep -q '^box "RESET" .* -> NO$' "$t" && verify "$m"; then
        pass "main dialog, overwrite warning, reset question"
    else
        fail "main dialog"
        cat "$t" >&2
    fi
    # The bars: a range for the erase and one for the record, each run to
    # its end.
    if grep -q '^text 1004 "Erasing Flash Sector at 00080000"$' "$t" &&
        grep -q '^range 1002 0 195$' "$t" && grep -q '^pos 1002 195$' "$t" &&
        grep -q '^range 1003 0 256$' "$t" && grep -q '^pos 1003 195$' "$t"; then
        pass "progress"
    else
        fail "progress"
        cat "$t" >&2
    fi
fi

# 3. Abort while the record is written: the box says the flash is
#    incomplete, and the image is not in flash; an update afterwards is.
if scripted abort "" 'press 1002' 'file \os.bin' 'answer OK' 'wait 1004 Section*' \
    'press 2' 'answer OK' 'press 2'; then
    m=$run_module
    t=$work/abort-win.txt
    if grep -q '^press 2$' "$t" && grep -q '^box "WARNING" .*abort' "$t" && ! verify "$m"; then
        win "$m" "$work/abort-again.txt" -- /u '\os.bin'
        if verify "$m"; then
            pass "abort, then an update"
        else
            fail "update after the abort"
            cat "$work/abort-again.txt" "$work/verify.out" >&2
        fi
    else
        fail "abort"
        cat "$t" "$work/verify.out" >&2
    fi
fi

# 4. The version report, by real input events: a click on the drawn "BSP
#    Version" button (found by the dialog's window name and the program's
#    layout), Return on the report's box, Escape on the main dialog.
wait_for() { # wait_for SECONDS COMMAND...: until the command succeeds
    local limit=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.05
    done
}
m=$(module version)
layout=$work/version.layout
t=$work/version.txt
: >"$t"
TESSARO_WIN32_LAYOUT=$layout timeout 120 wine "$WF" --module "$m" --ui win32 --transcript "$t" \
    2>>"$work/wine.err" &
pids+=($!)
fw=$!
ok=1
if main_win=$(timeout 60 xdotool search --sync --onlyvisible --name '^Flashwright 2\.4$' | head -1) &&
    wait_for 30 grep -q '^control 101 1004 ' "$layout"; then
    read -r _ _ _ x y w h < <(grep '^control 101 1004 ' "$layout")
    xdotool mousemove --sync $((x + w / 2)) $((y + h / 2)) click 1
    if box=$(timeout 60 xdotool search --sync --onlyvisible --name '^BSP Version$' | head -1); then
        xdotool windowactivate --sync "$box" 2>/dev/null || xdotool windowfocus --sync "$box"
        xdotool key --clearmodifiers Return
        wait_for 30 grep -q '^box "BSP Version" .* -> OK$' "$t" || ok=0
        xdotool windowactivate --sync "$main_win" 2>/dev/null || xdotool windowfocus --sync "$main_win"
        xdotool key --clearmodifiers Escape
    else
        ok=0
    fi
else
    ok=0
fi
wait_for 30 grep -q '^end 101 0$' "$t" || ok=0
wait "$fw" || true
if [ $ok = 1 ] && grep -q '^press 1004$' "$t" &&
    grep -q '^box "BSP Version" "Bootloader (in Flash)\\r\\nID:\\tTESSARO\\r\\nVer:\\t1.2 ' "$t" &&
    grep -q '^press 2$' "$t"; then
    pass "version report by clicks and keys"
else
    fail "version report by clicks and keys"
    cat "$t" >&2
fi

# 5. The file dialog is the real one over the module's fs folder: a file
#    typed outside it is refused with a box and the dialog comes back; its
#    Cancel then ends the update before anything happens.
other_open() { # a visible "Open" window other than $1
    xdotool search --onlyvisible --name '^Open$' 2>/dev/null | grep -vx "$1" | head -1
}
has_other_open() { [ -n "$(other_open "$1")" ]; }
m=$(module outside)
layout=$work/outside.layout
t=$work/outside.txt
: >"$t"
TESSARO_WIN32_LAYOUT=$layout timeout 120 wine "$WF" --module "$m" --ui win32 --transcript "$t" \
    2>>"$work/wine.err" &
pids+=($!)
fw=$!
ok=0
if main_win=$(timeout 60 xdotool search --sync --onlyvisible --name '^Flashwright 2\.4$' | head -1) &&
    wait_for 30 grep -q '^control 101 1002 ' "$layout"; then
    read -r _ _ _ x y w h < <(grep '^control 101 1002 ' "$layout")
    xdotool mousemove --sync $((x + w / 2)) $((y + h / 2)) click 1
    if dlg=$(timeout 60 xdotool search --sync --onlyvisible --name '^Open$' | head -1); then
        xdotool windowfocus --sync "$dlg" 2>/dev/null || true
        xdotool type --delay 10 "Z:${work//\//\\}\\os.bin"
        xdotool key Return
        if wait_for 30 has_other_open "$dlg"; then
            box=$(other_open "$dlg")
            xdotool windowfocus --sync "$box" 2>/dev/null || true
            xdotool key Return
            if wait_for 30 has_other_open "$box"; then
                again=$(other_open "$box")
                xdotool windowfocus --sync "$again" 2>/dev/null || true
                xdotool key Escape
                if wait_for 30 grep -q '^end 102 0$' "$t"; then
                    xdotool windowactivate --sync "$main_win" 2>/dev/null ||
                        xdotool windowfocus --sync "$main_win" 2>/dev/null || true
                    xdotool key --clearmodifiers Escape
                    wait_for 30 grep -q '^end 101 0$' "$t" && ok=1
                fi
            fi
        fi
    fi
fi
wait "$fw" || true
if [ $ok = 1 ] && grep -q '^open-file "\\\\" -> cancel$' "$t" && ! grep -q '^text ' "$t" &&
    [ "$("$T" flash "$m" read 0x80000 0x10)" = "$("$T" flash "$work/base" read 0x80000 0x10)" ]; then
    pass "a file outside the module is refused"
else
    fail "a file outside the module is refused"
    cat "$t" >&2
fi

timeout 60 wineserver -w 2>/dev/null || true
if [ $failed != 0 ]; then
    echo "flashwright_gui: failed; Wine's messages:" >&2
    tail -20 "$work/wine.err" >&2 || true
    exit 1
fi
echo "flashwright_gui: all passed"
