import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parents[1]
REPO_DIR = TESTS_DIR.parent
REALDATA_DIR = REPO_DIR.parent / "shared" / "realdata"

if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))


@pytest.fixture
def realdata_dir() -> Path:
    if not (REALDATA_DIR / "MANIFEST.tsv").is_file():
        pytest.skip("real .sdf files are not available")
    return REALDATA_DIR
