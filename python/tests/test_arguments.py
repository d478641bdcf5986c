"""Bad arrays, bad options and missing sources raise exceptions with clear messages."""

import numpy as np
import pytest

import scenediff

GOOD = np.zeros((48, 64, 3), np.uint8)
BASE = np.zeros((48, 64, 3), np.uint8)

ARRAY_CASES = [
    ("float pixels", GOOD.astype(np.float32), GOOD, "camera: dtype float32, wanted uint8"),
    ("16-bit pixels", GOOD, GOOD.astype(np.uint16), "render: dtype uint16, wanted uint8"),
    ("signed pixels", GOOD.astype(np.int8), GOOD, "camera: dtype int8"),
    ("a transposed view", np.zeros((64, 48, 3), np.uint8).transpose(1, 0, 2), GOOD,
     "camera: the array is not C-contiguous"),
    ("every other column", np.zeros((48, 128, 3), np.uint8)[:, ::2], GOOD,
     "camera: the array is not C-contiguous"),
    ("different sizes", GOOD, np.zeros((48, 65, 3), np.uint8),
     "camera is 64x48, render is 65x48: the two images must have one size"),
    ("empty", np.zeros((0, 64, 3), np.uint8), np.zeros((0, 64, 3), np.uint8),
     "camera has no pixels (64x0)"),
    ("gray against BGR", GOOD[:, :, 0].copy(), GOOD,
     "camera is gray, render is BGR: give both images in one form"),
    ("four channels", np.zeros((48, 64, 4), np.uint8), GOOD,
     "camera: shape (48, 64, 4), wanted H x W (gray) or H x W x 3 (BGR)"),
    ("one dimension", np.zeros(64, np.uint8), GOOD, "camera: shape (64,)"),
    ("a list", [[1, 2], [3, 4]], GOOD, "camera: a numpy array wanted (uint8, as OpenCV gives an "
     "image), got list"),
]


@pytest.mark.parametrize("name,camera,render,message", ARRAY_CASES,
                         ids=[c[0] for c in ARRAY_CASES])
def test_bad_arrays_raise_value_error(name, camera, render, message):
    p = scenediff.Pipeline(seed=1)
    with pytest.raises(ValueError) as e:
        p.process(camera, render)
    assert message in str(e.value)
    # The pipeline is still usable, and counts no pair for the refused one.
    r = p.process(GOOD, GOOD)
    assert r.frame == 1 and r.objects == []


def test_image_above_the_pixel_limit():
    p = scenediff.Pipeline(max_pixels=1000)
    with pytest.raises(ValueError) as e:
        p.process(GOOD, GOOD)
    assert "camera is 64x48 pixels (3072), more than the limit of 1000" in str(e.value)


OPTION_CASES = [
    (dict(diff_threshold=300), "--diff-threshold: Value 300 not in range 0 to 255"),
    (dict(diff_threshold=-1), "--diff-threshold: Value -1 not in range 0 to 255"),
    (dict(min_area=2.0), "--min-area wants a fraction from 0 to 1"),
    (dict(min_area=float("nan")), "--min-area wants a fraction from 0 to 1"),
    (dict(aspect=(2, 1)), "--aspect wants MIN-MAX with 0 <= MIN < MAX"),
    (dict(aspect=(-1, 1)), "--aspect wants MIN-MAX with 0 <= MIN < MAX"),
    (dict(aspect=(0.5, float("inf"))), "--aspect wants MIN-MAX with 0 <= MIN < MAX"),
    (dict(tracker="foo"), "--tracker: foo not in {greedy,optimal}"),
    (dict(mode="fast"), "--mode: fast not in {classic,robust}"),
    (dict(align="sift"), "--align: sift not in {classic,robust}"),
    (dict(mask="deep"), "--mask: deep not in {classic,robust}"),
    (dict(seed=-3), "--seed: Value -3 not in range 0 to 4294967295"),
    (dict(seed=2 ** 32), "--seed: Value 4294967296 not in range 0 to 4294967295"),
    (dict(threads=0), "--threads: Value 0 not in range 1 to 1024"),
]


@pytest.mark.parametrize("options,message", OPTION_CASES, ids=[str(c[0]) for c in OPTION_CASES])
def test_bad_options_raise_value_error(options, message):
    with pytest.raises(ValueError) as e:
        scenediff.Pipeline(**options)
    assert message in str(e.value)


def test_unknown_option_is_a_type_error():
    with pytest.raises(TypeError):
        scenediff.Pipeline(diff_treshold=20)


def test_missing_sources_raise_os_error_naming_the_file(demo, tmp_path):
    real, sim = demo / "4-25-10" / "orgB", demo / "4-25-10" / "runB2"
    cases = [
        ("a missing folder", str(tmp_path / "nowhere"), str(sim),
         "screenshot '%s/screenshot_1.jpg' does not exist" % (tmp_path / "nowhere")),
        ("a missing still image", str(real), str(tmp_path / "render.png"),
         "--sim: '%s' does not exist" % (tmp_path / "render.png")),
        ("a pattern without files", str(tmp_path / "img_%03d.png"), str(sim),
         str(tmp_path / "img_001.png")),
    ]
    for name, a, b, message in cases:
        with pytest.raises(OSError) as e:
            next(scenediff.run(a, b, frames="1-3"))
        assert message in str(e.value), name


def test_a_frame_missing_inside_the_range(demo):
    real, sim = demo / "4-25-10" / "orgB", demo / "4-25-10" / "runB2"
    results = scenediff.run(str(real), str(sim), frames="5-7", seed=1)
    assert next(results).frame == 5
    assert next(results).frame == 6
    with pytest.raises(OSError) as e:
        next(results)
    assert "screenshot_7.jpg" in str(e.value)


def test_an_open_range_ends_at_the_shorter_source(demo):
    real, sim = demo / "4-25-10" / "orgB", demo / "4-25-10" / "runB2"
    assert [r.frame for r in scenediff.run(str(real), str(sim), frames="4-")] == [4, 5, 6]
    assert [r.frame for r in scenediff.run(str(real), str(sim), frames=(2, 3))] == [2, 3]


def test_bad_frames_raise_value_error(demo):
    with pytest.raises(ValueError) as e:
        scenediff.run(str(demo), str(demo), frames="5-2")
    assert "--frames wants FIRST-LAST with FIRST <= LAST, or FIRST-, got '5-2'" in str(e.value)
