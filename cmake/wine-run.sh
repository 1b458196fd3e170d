#!/bin/sh
# Runs a program of the Windows build under Wine, in the build's own prefix
# (build/windows/wineprefix, or $WINEPREFIX), made on first use: without
# Wine's debug output, and without its offers to install Mono and Gecko.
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
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    # One preparer at a time; the others wait for its prefix.
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            "$WINE" wineboot -i >/dev/null 2>&1
            # A program that crashes ends at once, rather than waiting for
            # a debugger: the debugger named is no program.
            "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
                /v Debugger /t REG_SZ /d tessaro-no-debugger /f >/dev/null 2>&1
            "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
                /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
        fi
        "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
    ) 9>"$WINEPREFIX.lock"
fi
exec "$WINE" "$@"
