#!/usr/bin/python3
"""The module's overhead over the C++ pair: for each call of Pipeline.process, its
wall time seen from Python minus the time PairPipeline::process took inside it (the
array checks, the wrapping of the inputs, the copy of the mask, the report line as a
dict, the Result). Prints the medians over the pairs of a 640x480 demo scene.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench/overhead.py \
        build/release/tools/make-demo-scene [rounds]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import cv2

import scenediff


def main():
    generator = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([generator, "--frames", "23", "--size", "640x480", "--seed", "1",
                        "--out", folder], check=True, stdout=subprocess.DEVNULL)
        pairs = []
        for n in range(1, 24):
            a = cv2.imread(os.path.join(folder, "4-25-10/orgB/screenshot_%d.jpg" % n))
            b = cv2.imread(os.path.join(folder, "4-25-10/runB2/screenshot_%d.jpg" % n))
            pairs.append((a, b, cv2.cvtColor(a, cv2.COLOR_BGR2GRAY),
                          cv2.cvtColor(b, cv2.COLOR_BGR2GRAY)))
    for name, gray in (("BGR", False), ("gray", True)):
        overhead, pair_ms = [], []
        for _ in range(rounds):
            p = scenediff.Pipeline(seed=1)
            for a, b, ga, gb in pairs:
                start = time.perf_counter()
                r = p.process(ga, gb) if gray else p.process(a, b)
                r.objects, r.align, r.to_dict()  # what a caller reads
                total = (time.perf_counter() - start) * 1000.0
                pair_ms.append(p._native.process_ms())
                overhead.append(total - pair_ms[-1])
        print("%-4s 640x480: overhead median %.3f ms (p90 %.3f ms), C++ pair median %.2f ms, "
              "%d pairs" % (name, statistics.median(overhead),
                            statistics.quantiles(overhead, n=10)[-1],
                            statistics.median(pair_ms), len(overhead)))


if __name__ == "__main__":
    main()
