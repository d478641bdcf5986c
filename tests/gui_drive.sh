#!/usr/bin/env bash
# Drives a real scenediff run in an X server (run under xvfb-run): waits for the
# first pause, records which windows exist, presses Return, waits for the next
# pause and presses Esc. Usage: gui_drive.sh BINARY DATASET OUTDIR [OPTION...]
# The windows' places at the first pause go to OUTDIR/geometry, one "name x y w h"
# line per window.
set -u
bin=$1 data=$2 out=$3
shift 3
"$bin" --frames 1-5 "$@" "$data" >"$out/stdout" 2>"$out/stderr" &
pid=$!

# wait_for_prompts N: until N pause prompts were printed (or the run ended).
wait_for_prompts() {
    for _ in $(seq 300); do
        [ "$(grep -c 'PRESS a key to continue' "$out/stdout")" -ge "$1" ] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
press() {
    local win
    win=$(xdotool search --name '^imageA$' | head -1)
    xdotool windowfocus --sync "$win" 2>/dev/null
    xdotool key "$1"
}

wait_for_prompts 1 || echo "no first pause" >>"$out/problems"
# The prompt comes just before the pause's wait, in which the window system carries out
# the last moves and resizes.
sleep 1
for w in imageA imageB Components overlay; do
    id=$(xdotool search --name "^$w\$" 2>/dev/null | head -1)
    [ -n "$id" ] || continue
    echo "$w" >>"$out/windows"
    eval "$(xdotool getwindowgeometry --shell "$id")"
    echo "$w $X $Y $WIDTH $HEIGHT" >>"$out/geometry"
done
cp "$out/stdout" "$out/stdout-at-first-pause"
press Return
wait_for_prompts 2 || echo "no second pause" >>"$out/problems"
cp "$out/stdout" "$out/stdout-at-second-pause"
press Escape
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill "$pid" 2>/dev/null
wait "$pid"
echo $? >"$out/status"
