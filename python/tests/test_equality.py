"""The module's results are the binary's report, line for line."""

import json

import cv2
import numpy as np
import pytest

import scenediff
from conftest import binary_report

# (name, command-line options, the same as keyword arguments)
CASES = [
    ("classic", ["--seed", "3"], dict(seed=3)),
    ("robust alignment", ["--seed", "3", "--align", "robust"], dict(seed=3, align="robust")),
    ("robust mode", ["--seed", "3", "--mode", "robust"], dict(seed=3, mode="robust")),
    ("homography, optimal tracker, own limits",
     ["--seed", "5", "--method", "2", "--tracker", "optimal", "--diff-threshold", "20",
      "--min-area", "0.002", "--aspect", "0.25-4"],
     dict(seed=5, method=2, tracker="optimal", diff_threshold=20, min_area=0.002,
          aspect=(0.25, 4))),
]


def without_timing(line):
    line = dict(line)
    stages = sorted(line.pop("timing_ms"))
    return line, stages


def assert_same_lines(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        g_line, g_stages = without_timing(g)
        e_line, e_stages = without_timing(e)
        assert g_line == e_line, "frame %d" % e["frame"]
        # The module times the stages of the pair; the program also its loading.
        assert set(g_stages) <= set(e_stages)
        assert json.dumps(g_line) == json.dumps(e_line)


def read(path):
    # The pixels as stored, as the program reads them.
    return cv2.imread(str(path), cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION)


def test_step_and_offset_equal_the_report(demo, tmp_path):
    expected, _ = binary_report(demo, "1-5", ["--seed", "2", "--step", "2", "--sim-offset", "1"],
                                tmp_path)
    real, sim = demo / "4-25-10" / "orgB", demo / "4-25-10" / "runB2"
    got = [r.to_dict() for r in scenediff.run(str(real), str(sim), frames="1-5", step=2,
                                              sim_offset=1, seed=2)]
    assert [line["frame"] for line in got] == [1, 3, 5]
    assert_same_lines(got, expected)


@pytest.mark.parametrize("name,cli,kwargs", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("scene_name,frames", [("demo", "1-6"), ("real", "1-5")])
def test_run_and_process_equal_the_report(request, tmp_path, name, cli, kwargs, scene_name,
                                          frames):
    scene = request.getfixturevalue(scene_name)
    expected, _ = binary_report(scene, frames, cli, tmp_path)
    real, sim = scene / "4-25-10" / "orgB", scene / "4-25-10" / "runB2"

    got = [r.to_dict() for r in scenediff.run(str(real), str(sim), frames=frames, **kwargs)]
    assert_same_lines(got, expected)

    # The same frames held in memory, as OpenCV's Python bindings give them.
    p = scenediff.Pipeline(**kwargs)
    results = [p.process(read(real / ("screenshot_%d.jpg" % n)),
                         read(sim / ("screenshot_%d.jpg" % n)))
               for n in range(1, len(expected) + 1)]
    assert_same_lines([r.to_dict() for r in results], expected)
    for r, e in zip(results, expected):
        assert r.Mr.dtype == np.float64 and r.Mr.shape == (3, 3)
        assert r.Mr.ravel().tolist() == e["Mr"]
        assert r.mask.dtype == np.uint8 and r.mask.shape == (240, 320) if scene_name == "real" \
            else r.mask.shape == (480, 640)
        assert set(np.unique(r.mask)) <= {0, 255}
        assert [o.id for o in r.objects] == [o.get("id") for o in e["objects"]]
        assert [o.box for o in r.objects] == [tuple(o["box"]) for o in e["objects"]]
        assert r.align.mode == e["align"]["mode"] and r.align.inliers == e["align"]["inliers"]


def test_console_lines_are_the_programs(demo, tmp_path, capfd):
    _, stdout = binary_report(demo, "1-2", ["--seed", "1"], tmp_path)
    real, sim = demo / "4-25-10" / "orgB", demo / "4-25-10" / "runB2"
    capfd.readouterr()
    for _ in scenediff.run(str(real), str(sim), frames="1-2", seed=1, console=True):
        pass
    printed = capfd.readouterr().out
    # The program's lines without the frame loop's own: the loading line, and the
    # pause ("\nPRESS a key to continue.....\n").
    kept = []
    for line in stdout.splitlines(keepends=True):
        if line.startswith("PRESS a key"):
            assert kept.pop() == "\n"
        elif not line.startswith("Showing the Real Camera Image"):
            kept.append(line)
    assert printed == "".join(kept)
    # Off by default: nothing.
    for _ in scenediff.run(str(real), str(sim), frames="1-2", seed=1):
        pass
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("mode", ["classic", "robust"])
def test_gray_frames_equal_their_colour_copies(demo, mode):
    real, sim = demo / "4-25-10" / "orgB", demo / "4-25-10" / "runB2"
    gray, colour = scenediff.Pipeline(seed=1, mode=mode), scenediff.Pipeline(seed=1, mode=mode)
    for n in (2, 3):
        a = cv2.cvtColor(read(real / ("screenshot_%d.jpg" % n)), cv2.COLOR_BGR2GRAY)
        b = cv2.cvtColor(read(sim / ("screenshot_%d.jpg" % n)), cv2.COLOR_BGR2GRAY)
        from_gray = gray.process(a, b)
        from_colour = colour.process(cv2.cvtColor(a, cv2.COLOR_GRAY2BGR),
                                     cv2.cvtColor(b, cv2.COLOR_GRAY2BGR))
        assert without_timing(from_gray.to_dict())[0] == without_timing(from_colour.to_dict())[0]
        assert (from_gray.mask == from_colour.mask).all()
        assert from_gray.to_dict()["objects"], "the pair has objects to compare"
