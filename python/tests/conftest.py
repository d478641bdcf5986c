"""Shared fixtures: the scenes the tests run on, made once per session by the
project's own generators, and the binary's report on them."""

import json
import os
import subprocess

import pytest

SCENEDIFF = os.environ.get("SCENEDIFF_BIN", "scenediff")
MAKE_DEMO_SCENE = os.environ.get("MAKE_DEMO_SCENE_BIN", "make-demo-scene")
MAKE_REAL_SCENE = os.environ.get("MAKE_REAL_SCENE_BIN", "make-real-scene")


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    """The demo scene, 6 pairs of 640x480."""
    out = tmp_path_factory.mktemp("demo")
    subprocess.run([MAKE_DEMO_SCENE, "--frames", "6", "--size", "640x480", "--seed", "1",
                    "--out", str(out)], check=True, stdout=subprocess.DEVNULL)
    return out


@pytest.fixture(scope="session")
def real(tmp_path_factory):
    """A real sequence: the building photograph, 5 pairs of 320x240 with pasted
    objects and the camera's offset."""
    out = tmp_path_factory.mktemp("real")
    subprocess.run([MAKE_REAL_SCENE, "--sequence", "building", "--frames", "5", "--size",
                    "320x240", "--seed", "1", "--out", str(out)], check=True,
                   stdout=subprocess.DEVNULL)
    return out


def binary_report(scene, frames, options, tmp_path):
    """The binary's report lines on a scene, headless, with command-line options."""
    report = tmp_path / "report.jsonl"
    run = subprocess.run([SCENEDIFF, "--headless", "--frames", frames, "--report", str(report),
                          str(scene)] + options, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return [json.loads(line) for line in report.read_text().splitlines()], run.stdout
