"""Pipelines share nothing: interleaved or on two threads they give what each gives
alone, and a seed repeats a run."""

import threading

import cv2
import pytest

import scenediff


def frames(scene, count):
    real, sim = scene / "4-25-10" / "orgB", scene / "4-25-10" / "runB2"
    flags = cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION
    return [(cv2.imread(str(real / ("screenshot_%d.jpg" % n)), flags),
             cv2.imread(str(sim / ("screenshot_%d.jpg" % n)), flags))
            for n in range(1, count + 1)]


def lines(results):
    out = []
    for r in results:
        d = r.to_dict()
        d.pop("timing_ms")
        out.append((d, r.mask.tobytes()))
    return out


def alone(pairs, **options):
    p = scenediff.Pipeline(**options)
    return lines(p.process(a, b) for a, b in pairs)


# Robust alignment draws from the random generator on every pair; the optimal tracker
# and the greedy one keep identifiers from pair to pair.
OPTIONS = [dict(mode="robust", seed=7), dict(seed=7, method=2, tracker="optimal")]


@pytest.mark.parametrize("options", OPTIONS, ids=["robust", "homography+optimal"])
def test_two_pipelines_interleaved_equal_each_alone(demo, real, options):
    first, second = frames(demo, 5), frames(real, 5)
    expect_first, expect_second = alone(first, **options), alone(second, **options)
    p, q = scenediff.Pipeline(**options), scenediff.Pipeline(**options)
    got_first, got_second = [], []
    for (a, b), (c, d) in zip(first, second):
        got_first += lines([p.process(a, b)])
        got_second += lines([q.process(c, d)])
    assert got_first == expect_first
    assert got_second == expect_second
    # Identifiers carry over: the later pairs have tracked objects.
    assert any(o.get("id") is not None for d, _ in got_first[2:] for o in d["objects"])


def test_two_pipelines_on_two_threads_equal_each_alone(demo, real):
    options = dict(mode="robust", seed=11)
    first, second = frames(demo, 4), frames(real, 4)
    expected = [alone(first, **options), alone(second, **options)]
    got = [None, None]

    def work(k, pairs):
        got[k] = alone(pairs, **options)

    threads = [threading.Thread(target=work, args=(k, pairs))
               for k, pairs in enumerate([first, second])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected


def test_seeded_runs_repeat_and_seeds_differ(real):
    pairs = frames(real, 4)
    assert alone(pairs, mode="robust", seed=3) == alone(pairs, mode="robust", seed=3)
    # Robust alignment's sampling follows the seed: some value of some pair moves.
    assert alone(pairs, mode="robust", seed=3) != alone(pairs, mode="robust", seed=4)
