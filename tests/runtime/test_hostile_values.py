"""Hostile values against every public native callable, in child processes:
no case may crash the interpreter or end in SystemError or an internal
error of the binding layer; every answer is a Python value or Python's own
exception."""
import os
import subprocess
import sys

import pytest

import sample_market
from native_modules import MODULES

CHILD = os.path.join(os.path.dirname(__file__), "hostile_child.py")


@pytest.fixture(scope="module")
def scratch_info(tmp_path_factory):
    """A data set of its own: some cases rewire the data source onto odd paths."""
    root = tmp_path_factory.mktemp("hostile")
    sample_market.generate(str(root))
    return str(root)


def run_cases(info, module):
    """Runs every case, restarting the child after a crash; gives the crashed
    cases and the bad outcomes."""
    crashed, bad, first, ran = [], [], 0, 0
    while True:
        done = subprocess.run([sys.executable, CHILD, info, module, str(first)], capture_output=True,
                              timeout=600, cwd=info)
        lines = done.stdout.decode(errors="replace").splitlines()
        bad += [line for line in lines if line.startswith("done") and " BAD " in line]
        ran += sum(line.startswith("done") for line in lines)
        if lines and lines[-1] == "finished" and done.returncode == 0:
            return crashed, bad, ran
        started = [line for line in lines if line.startswith("case ")]
        assert started, done.stderr.decode(errors="replace")[-2000:]
        crashed.append((started[-1], done.returncode))
        first = int(started[-1].split()[1]) + 1


@pytest.mark.parametrize("module", MODULES)
def test_hostile_values_get_pythons_own_answers(scratch_info, module):
    crashed, bad, ran = run_cases(scratch_info, module)
    assert crashed == [] and bad == []
    assert ran > 0 or module in WITHOUT_CALLABLES


# Modules of constants and enumerations only.
WITHOUT_CALLABLES = {"plovane.mod.stock.utils.const", "plovane.mod.tradeapi.sdk.common.packet_kinds"}
