#!/bin/sh
# Runs a program of the Windows build under Wine, in the build's own prefix
# (build/windows/wineprefix, or $WINEPREFIX), made on first use: without
# Wine's debug output, and without its offers to install Mono and Gecko.
#
# Wine's session (its server and the service processes the first program
# of a session starts) is begun here, once, by a program whose standard
# handles are the null device, and kept (a persistent server: end it with
# `wineserver -k`). Service processes started by a test program would
# inherit its standard handles, and a test that reads a program's output
# to its end would wait for them for ever.
here=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:=$here/build/windows/wineprefix}"
: "${WINEDEBUG:=-all}"
: "${WINEARCH:=win64}"
case ",${WINEDLLOVERRIDES:-}," in
*mscoree*) ;;
*) WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}" ;;
esac
export WINEPREFIX WINEDEBUG WINEARCH WINEDLLOVERRIDES
WINE=$(command -v wine64 || command -v wine) || { echo "wine-run.sh: no wine installed" >&2; exit 127; }
WINESERVER=$(dirname "$WINE")/wineserver
mkdir -p "$WINEPREFIX"

# The server's socket, where Wine keeps it for this prefix: in the folder
# of the temporary folder the prefix's file "wineserver" names (Debian's
# Wine), else in .wine-UID.
socket() {
    top=/tmp/.wine-$(id -u)
    [ -r "$WINEPREFIX/wineserver" ] && top=/tmp/$(cat "$WINEPREFIX/wineserver")
    set -- $(stat -c '%d %i' "$WINEPREFIX")
    printf '%s/server-%x-%x/socket' "$top" "$1" "$2"
}

if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -S "$(socket)" ]; then
    # One at a time; the others wait for its prefix and session.
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            "$WINE" wineboot -i </dev/null >/dev/null 2>&1
            # A program that crashes ends at once, rather than waiting for
            # a debugger: the debugger named is no program.
            "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
                /v Debugger /t REG_SZ /d tessaro-no-debugger /f </dev/null >/dev/null 2>&1
            "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
                /v Auto /t REG_SZ /d 1 /f </dev/null >/dev/null 2>&1
            "$WINESERVER" -w
        fi
        if [ ! -S "$(socket)" ]; then
            # Until it listens (or ends at once: a server of the prefix
            # already runs).
            "$WINESERVER" -p </dev/null >/dev/null 2>&1 &
            server=$!
            while [ ! -S "$(socket)" ] && kill -0 $server 2>/dev/null; do sleep 0.05; done
            "$WINE" cmd /c exit </dev/null >/dev/null 2>&1
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec "$WINE" "$@"
