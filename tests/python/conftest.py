"""Fixtures: devsim on a new pseudo-terminal per test (VTX_DEVSIM names the program)."""

import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from devsim_process import Devsim  # noqa: E402


@pytest.fixture
def devsim(tmp_path):
    program = os.environ.get("VTX_DEVSIM")
    if not program:
        pytest.fail("VTX_DEVSIM must name the devsim program (ctest sets it)")
    started = []

    def start(*args):
        sim = Devsim(program, tmp_path, [str(a) for a in args])
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()
