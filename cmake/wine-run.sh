#!/bin/sh
# Runs a program of the Windows build under Wine, in the build's own prefix
# (build/windows/wine, or $WINEPREFIX), made on first use: without Wine's
# debug output, and without its offers to install Mono and Gecko.
here=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:=$here/build/windows/wine}"
: "${WINEDEBUG:=-all}"
WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
WINE=$(command -v wine64 || command -v wine) || { echo "wine-run.sh: no wine installed" >&2; exit 127; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    # One preparer at a time; the others wait for its prefix.
    (
        flock 9
        [ -f "$WINEPREFIX/system.reg" ] || "$WINE" wineboot -i >/dev/null 2>&1
        "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
    ) 9>"$WINEPREFIX.lock"
fi
exec "$WINE" "$@"
