#!/usr/bin/env bash
# Runs scenediff on many sequence pairs through GNU parallel, each run with its own
# folder OUT/NAME (report.jsonl, console.txt, stderr.txt), then gathers every run's
# summary into OUT/summary.csv (tools/gather-runs).
#
# Usage: scripts/run-many.sh LIST OUT [SCENEDIFF-OPTION...]
#   LIST: one run per line, NAME<tab>REAL<tab>SIM (the --real and --sim sources; lines
#   starting with # and empty lines are skipped). The options go to every run, e.g.
#   --align robust --seed 1 --threads 1.
# Jobs: as many as cores at once (GNU parallel's default). Options of parallel itself
# come from the PARALLEL variable, e.g. PARALLEL='-j 4' or, to spread the runs over
# machines that see the same files at the same paths,
# PARALLEL='--sshlogin 8/host1,8/host2 --workdir .'.
# Status: 0 when every run ended with status 0, else 1 (the failed runs are named;
# their status is in OUT/joblog.txt).
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 LIST OUT [SCENEDIFF-OPTION...]" >&2
    exit 2
fi
list=$1 out=$2
shift 2
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${SCENEDIFF_BIN:-$repo/build/release/driver/scenediff}
command -v parallel >/dev/null || {
    echo "run-many: needs GNU parallel (Debian: apt-get install parallel)" >&2
    exit 2
}
[ -f "$list" ] || { echo "run-many: no list $list" >&2; exit 2; }
mkdir -p "$out"
# The fixed part of each job's command, quoted once for the shell that runs it.
options=$(printf '%q ' "$bin" --headless "$@")
grep -v -e '^#' -e '^[[:space:]]*$' "$list" >"$out/list.txt"
status=0
parallel --will-cite --colsep '\t' --joblog "$out/joblog.txt" \
    "mkdir -p $(printf '%q' "$out")/{1} && $options --real {2} --sim {3} \
     --report $(printf '%q' "$out")/{1}/report.jsonl \
     >$(printf '%q' "$out")/{1}/console.txt 2>$(printf '%q' "$out")/{1}/stderr.txt" \
    :::: "$out/list.txt" || status=1
# Every run that wrote a pair is gathered, a failed one too (its report keeps the
# pairs it finished).
runs=()
while IFS=$'\t' read -r name _; do
    if [ -s "$out/$name/report.jsonl" ]; then
        runs+=("$out/$name")
    else
        echo "run-many: $name wrote no pair (see $out/$name/stderr.txt)" >&2
    fi
done <"$out/list.txt"
if [ ${#runs[@]} -gt 0 ]; then
    "$repo/tools/gather-runs" "${runs[@]}" --out "$out/summary.csv"
fi
# The job log: its first column is the run's line in the list, its seventh the run's
# exit status.
awk -F'\t' 'NR == FNR { name[FNR] = $1; next }
    FNR > 1 && $7 != 0 { print "run-many: " name[$1] " ended with status " $7 }' \
    "$out/list.txt" "$out/joblog.txt" >&2
echo "run-many: ${#runs[@]} runs gathered into $out/summary.csv" >&2
exit $status
