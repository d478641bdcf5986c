#!/usr/bin/env bash
# Drives a real scenediff run in an X server (run under xvfb-run) by a list of steps:
#   pairs:N   wait until N pairs have started (their first console line is out)
#   prompts:N wait until N pause prompts were printed
#   err:TEXT  wait until standard error holds TEXT (no spaces; '_' stands for one)
#   key:NAME  press the key NAME (xdotool's names: Escape, q, space, r) in "imageA"
#   sleep:S   wait S seconds
#   mark:NAME copy standard output so far to OUTDIR/NAME
# A step that waits in vain (30 s, or the run ended) is written to OUTDIR/problems.
# The exit status goes to OUTDIR/status. Usage: keys_drive.sh BINARY OUTDIR STEPS ARG...
set -u
bin=$1 out=$2 steps=$3
shift 3
"$bin" "$@" >"$out/stdout" 2>"$out/stderr" &
pid=$!

wait_until() {  # wait_until COMMAND...: until it succeeds, the run ends, or 30 s pass
    for _ in $(seq 300); do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || { "$@"; return; }
        sleep 0.1
    done
    return 1
}
have_lines() { [ "$(grep -c "$1" "$out/stdout")" -ge "$2" ]; }
for step in $steps; do
    arg=${step#*:}
    case $step in
        pairs:*) wait_until have_lines 'Showing the Real Camera' "$arg" || echo "$step" >>"$out/problems" ;;
        prompts:*) wait_until have_lines 'PRESS a key to continue' "$arg" || echo "$step" >>"$out/problems" ;;
        err:*) wait_until grep -qF "${arg//_/ }" "$out/stderr" || echo "$step" >>"$out/problems" ;;
        key:*)
            win=$(xdotool search --name '^imageA$' | head -1)
            xdotool windowfocus --sync "$win" 2>/dev/null
            xdotool key "$arg" ;;
        sleep:*) sleep "$arg" ;;
        mark:*) cp "$out/stdout" "$out/$arg" ;;
    esac
done
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill "$pid" 2>/dev/null
wait "$pid"
echo $? >"$out/status"
