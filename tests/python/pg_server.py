"""A throwaway PostgreSQL server for tests: a new cluster in a temporary
directory, reachable only through a Unix socket in that directory (no TCP),
stopped and removed at the end of the session.

The server refuses to run as root, so under root the cluster is made and run
as the ``postgres`` user. Where no server binaries or no psycopg exist, the
tests that need the server are skipped with a message saying so.
"""

from __future__ import annotations

import glob
import itertools
import os
import pwd
import shutil
import subprocess
import tempfile
from typing import Iterator, Optional

import pytest


def _server_bin() -> Optional[str]:
    configured = os.environ.get("SDFKIT_PG_BIN")
    candidates = [configured] if configured else sorted(
        glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2]) if p.split("/")[-2].isdigit() else 0,
        reverse=True)
    for directory in candidates:
        if directory and all(os.access(os.path.join(directory, tool), os.X_OK) for tool in ("initdb", "pg_ctl")):
            return directory
    found = shutil.which("pg_ctl")
    return os.path.dirname(found) if found and shutil.which("initdb") else None


@pytest.fixture(scope="session")
def pg_server() -> Iterator[str]:
    """The socket directory of a running throwaway server (user ``postgres``, trust auth)."""
    pytest.importorskip("psycopg", reason="psycopg is not installed (pip install 'sdfkit[postgresql]')")
    bin_dir = _server_bin()
    if bin_dir is None:
        pytest.skip("no PostgreSQL server binaries (initdb, pg_ctl) found; "
                    "install the postgresql package or set SDFKIT_PG_BIN")
    run_as = {}
    root = tempfile.mkdtemp(prefix="sdfkit-pg-")
    if os.geteuid() == 0:
        try:
            user = pwd.getpwnam("postgres")
        except KeyError:
            shutil.rmtree(root)
            pytest.skip("running as root and there is no postgres user to run the server as")
        os.chown(root, user.pw_uid, user.pw_gid)
        run_as = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
    data, log = os.path.join(root, "data"), os.path.join(root, "server.log")

    def run(*args: str) -> None:
        subprocess.run(args, check=True, cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **run_as)

    try:
        run(os.path.join(bin_dir, "initdb"), "-D", data, "-U", "postgres", "--auth=trust",
            "-E", "UTF8", "--locale=C", "--no-sync")
        options = f"-c listen_addresses='' -k {root} -c fsync=off -c synchronous_commit=off"
        run(os.path.join(bin_dir, "pg_ctl"), "-D", data, "-l", log, "-o", options, "-w", "start")
    except subprocess.CalledProcessError as exc:
        shutil.rmtree(root, ignore_errors=True)
        pytest.fail(f"cannot start a test PostgreSQL server: {exc.stderr.decode(errors='replace')}")
    try:
        yield root
    finally:
        subprocess.run([os.path.join(bin_dir, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop"],
                       cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **run_as)
        shutil.rmtree(root, ignore_errors=True)


_numbers = itertools.count(1)


@pytest.fixture
def pg_url(pg_server: str) -> Iterator[str]:
    """A libpq URI of a new, empty database on the test server; dropped afterwards."""
    import psycopg

    name = f"sdfkit_test_{next(_numbers)}"
    admin = f"postgresql://postgres@/postgres?host={pg_server}"
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    try:
        yield f"postgresql://postgres@/{name}?host={pg_server}"
    finally:
        with psycopg.connect(admin, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
