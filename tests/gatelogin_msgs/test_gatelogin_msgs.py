"""The gateway login messages under both protobuf implementations, each in a
child process: the pure-Python one, which takes the descriptors the module
builds one by one, and the default compiled one, which builds them itself
from the serialized schema. The cases themselves are in schema_cases.py."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("selected, expected", [("python", "python"), (None, "upb")])
def test_under_each_protobuf_implementation(selected, expected):
    env = dict(os.environ, EXPECTED_PROTOBUF_IMPLEMENTATION=expected)
    env.pop("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", None)
    if selected:
        env["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = selected
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--confcutdir", HERE,
         os.path.join(HERE, "schema_cases.py")],
        capture_output=True, text=True, env=env, cwd=HERE, timeout=300)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
    assert " passed" in done.stdout and "failed" not in done.stdout and "error" not in done.stdout


