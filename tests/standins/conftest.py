"""The sample data set for the stand-in tests."""
import pytest

from plovane.mod.tarnel import setting


@pytest.fixture
def info(info_path, monkeypatch):
    """setting.INFO_PATH at the sample data set for this test (other tests
    may point it elsewhere)."""
    monkeypatch.setattr(setting, "INFO_PATH", str(info_path))
    return info_path
