import getpass
import io
import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parents[1]
REPO_DIR = TESTS_DIR.parent
REALDATA_DIR = REPO_DIR.parent / "shared" / "realdata"

if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from cli_fixtures import PASSWORD, write_orders  # noqa: E402  (needs the path above)


@pytest.fixture
def realdata_dir() -> Path:
    if not (REALDATA_DIR / "MANIFEST.tsv").is_file():
        pytest.skip("real .sdf files are not available")
    return REALDATA_DIR


@pytest.fixture
def no_password_sources(monkeypatch):
    """No password reaches the command line unless a test gives one: no
    environment variable, and a standard input that is not a terminal, so
    the command never prompts (a prompt would fail the test)."""
    monkeypatch.delenv("SDFKIT_PASSWORD", raising=False)
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))

    def no_prompt(*args, **kwargs):
        raise AssertionError("prompted for a password")

    monkeypatch.setattr(getpass, "getpass", no_prompt)


@pytest.fixture
def orders(tmp_path):
    """The writer-made orders file (see cli_fixtures), plain."""
    return str(write_orders(tmp_path / "orders.sdf"))


@pytest.fixture
def secret(tmp_path):
    """The orders file encrypted with PASSWORD."""
    return str(write_orders(tmp_path / "secret.sdf", password=PASSWORD))
