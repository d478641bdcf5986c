#!/usr/bin/env bash
# The many-runs recipe: scripts/run-many.sh runs three short sequence pairs through
# GNU parallel, and tools/gather-runs' table must hold each run's own summary line
# (pairs, alignment failures, implausible transforms, objects per pair, distinct ids),
# one row per run in the list's order. Then gather-runs on runs it cannot use: status 2, one line.
# Usage: many_runs_test.sh SCENEDIFF MAKE_DEMO_SCENE WORKDIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=$1 generator=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# 5, 7 and 9 pairs, so that no row can pass for another.
for seed in 1 2 3; do
    "$generator" --out "scene$seed" --seed "$seed" --frames $((2 * seed + 3)) --size 320x240 \
        >/dev/null 2>&1
done
# A name with a space, a comment and an empty line.
{
    printf 'one\tscene1/4-25-10/orgB\tscene1/4-25-10/runB2\n'
    printf '# skipped\n\n'
    printf 'two words\tscene2/4-25-10/orgB\tscene2/4-25-10/runB2\n'
    printf 'three\tscene3/4-25-10/orgB\tscene3/4-25-10/runB2\n'
} >list.tsv
SCENEDIFF_BIN=$bin "$repo/scripts/run-many.sh" list.tsv out --seed 1 --threads 1 --frames 1- \
    2>run-many.err
/usr/bin/python3 - out <<'PY'
import csv, re, sys
out = sys.argv[1]
rows = list(csv.DictReader(open(f"{out}/summary.csv")))
assert [r["run"] for r in rows] == ["one", "two words", "three"], rows
assert [r["pairs"] for r in rows] == ["5", "7", "9"], rows
for r in rows:
    summary = open(f"{out}/{r['run']}/stderr.txt").read().strip().split("\n")[-1]
    m = re.search(r"(\d+) pairs done, median [0-9.]+ ms per pair, (\d+) alignment failures?, "
                  r"(\d+) implausible transforms?, ([0-9.]+) objects per pair, (\d+) distinct ids?",
                  summary)
    assert m, summary
    assert (r["pairs"], r["failures"], r["implausible"], r["objects_per_pair"], r["ids"]) == \
        m.groups(), (r, summary)
    assert float(r["median_ms"]) > 0 and float(r["median_residual_px"]) >= 0, r
PY
# Runs gather-runs cannot use.
mkdir -p empty
failed=0
for c in "a folder without a report|empty|empty" "two runs of one name|out/one out/one|second run named one"; do
    IFS='|' read -r name args expected <<<"$c"
    status=0
    # shellcheck disable=SC2086
    "$repo/tools/gather-runs" $args >gather.out 2>gather.err || status=$?
    if [ $status -ne 2 ] || [ "$(wc -l <gather.err)" -ne 1 ] || ! grep -q "$expected" gather.err; then
        echo "FAILED: $name: status $status" >&2
        cat gather.err >&2
        failed=1
    fi
done
exit $failed
