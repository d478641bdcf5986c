"""The README's Python example runs as written, and `python3 -m scenediff` is the
program."""

import os
import re
import subprocess
import sys

import cv2
import numpy as np

from conftest import MAKE_DEMO_SCENE, SCENEDIFF

README = os.environ.get("SCENEDIFF_README",
                        os.path.join(os.path.dirname(__file__), "..", "..", "README.md"))


def test_readme_example_runs_as_written(tmp_path):
    text = open(README).read()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert blocks, "the README has no Python example"
    example = blocks[0]
    assert len(example.strip().splitlines()) <= 12
    # The folder ./run.sh leaves behind: build/demo holds the demo scene.
    subprocess.run([MAKE_DEMO_SCENE, "--out", str(tmp_path / "build" / "demo")], check=True,
                   stdout=subprocess.DEVNULL)
    run = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    picture = cv2.imread(str(tmp_path / "boxes.png"))
    assert picture is not None
    # The example draws the objects' boxes in red: pure red pixels exist.
    red = (picture[:, :, 2] > 200) & (picture[:, :, 1] < 50) & (picture[:, :, 0] < 50)
    assert np.count_nonzero(red) > 100


def test_module_main_runs_the_program():
    run = subprocess.run([sys.executable, "-m", "scenediff", "--help"], capture_output=True,
                         text=True)
    assert run.returncode == 0
    program = subprocess.run(["scenediff", "--help"], executable=SCENEDIFF, capture_output=True,
                             text=True)
    assert run.stdout == program.stdout
    assert "--diff-threshold" in run.stdout
