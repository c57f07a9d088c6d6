"""The command-line tool with hostile files, secrets and interrupted work:
passwords never shown, odd files refused at once, exit codes by kind of
failure, outputs complete or absent, file text never driving the terminal."""

from __future__ import annotations

import csv
import getpass
import io
import json
import os
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

import _sdfkit
from sdfkit import cli, files
from sdfkit import outputs as O

from sdfwriter.database import Column, DatabaseBuilder

from cli_fixtures import PASSWORD, run

SECRET = "Hunter2-\u00e9"


pytestmark = pytest.mark.usefixtures("no_password_sources")


def run_process(*argv, env):
    return subprocess.run([sys.executable, "-m", "sdfkit", *map(str, argv)], capture_output=True,
                          env=dict(os.environ, **env), timeout=120)


def one_table(path, name, columns, rows, **builder):
    db = DatabaseBuilder(**builder)
    table = db.add_table(name, columns)
    for row in rows:
        table.add_row(row)
    return str(db.write(path))


# -- passwords -------------------------------------------------------------------------------

def test_password_that_is_not_utf8_in_the_environment_is_a_clean_error(secret):
    # os.environ gives the byte 0xff back as a lone surrogate.
    done = run_process("tables", secret, env={"SDFKIT_PASSWORD": "Hunter2\udcff"})
    assert done.returncode == cli.EXIT_PASSWORD
    assert b"Traceback" not in done.stderr and b"Hunter2" not in done.stderr
    assert b"not valid UTF-8" in done.stderr


def test_password_file_that_is_not_utf8_is_a_clean_error(capsys, secret, tmp_path):
    pw = tmp_path / "pw"
    pw.write_bytes(b"Hunter2\xff\n")
    code, out, err = run(capsys, "tables", secret, "--password-file", pw)
    assert code == cli.EXIT_PASSWORD and "not valid UTF-8" in err and "Hunter2" not in err


@pytest.mark.parametrize("content", [b"\xef\xbb\xbf%s\r\n", b"%s\n", b"%s"])
def test_password_file_with_a_byte_order_mark_or_crlf_gives_the_password(capsys, secret, tmp_path, content):
    pw = tmp_path / "pw"
    pw.write_bytes(content % PASSWORD.encode("utf-8"))
    code, out, err = run(capsys, "tables", secret, "--password-file", pw)
    assert code == 0, err
    assert out.split() == ["Customers", "Orders"]


@pytest.mark.parametrize("several", [False, True])
def test_prompted_password_may_be_retried_twice(capsys, secret, orders, tmp_path, monkeypatch, several):
    class Tty(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.setattr(sys, "stdin", Tty(""))
    if several:  # the password typed serves every encrypted input of the run
        argv = ["convert", orders, secret, tmp_path / "out", "--jobs", "1", "-q", "--force"]
    else:
        argv = ["tables", secret]
    typed = iter(["wrong-1", "wrong-2", PASSWORD])
    monkeypatch.setattr(getpass, "getpass", lambda prompt="": next(typed))
    code, out, err = run(capsys, *argv)
    assert code == 0
    assert several or out.split() == ["Customers", "Orders"]
    assert err.count("wrong password, try again") == 2

    typed = iter(["wrong-1", "wrong-2", "wrong-3", PASSWORD])
    code, out, err = run(capsys, *argv)
    assert code == cli.EXIT_PASSWORD and out == "" and "wrong-" not in err
    assert next(typed) == PASSWORD  # not asked a fourth time


@pytest.mark.parametrize("route", ["env", "file"])
def test_wrong_password_from_env_or_file_is_not_retried(capsys, secret, tmp_path, monkeypatch, route):
    argv = ["tables", secret]
    if route == "env":
        monkeypatch.setenv("SDFKIT_PASSWORD", SECRET)
    else:
        (tmp_path / "pw").write_text(SECRET + "\n", encoding="utf-8")
        argv += ["--password-file", tmp_path / "pw"]
    code, out, err = run(capsys, *argv)
    assert code == cli.EXIT_PASSWORD and SECRET not in err and "try again" not in err


# -- odd files -------------------------------------------------------------------------------

def _fifo(tmp_path):
    path = tmp_path / "pipe.sdf"
    os.mkfifo(path)
    return path


def _socket(tmp_path):
    path = tmp_path / "sock.sdf"
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    return path


@pytest.mark.parametrize("make, reason", [
    (_fifo, "not a regular file"),
    (lambda tmp: tmp, "is a directory"),
    (lambda tmp: Path("/dev/null"), "not a regular file"),
    (lambda tmp: Path("/dev/zero"), "not a regular file"),
    (_socket, "not a regular file"),
])
@pytest.mark.parametrize("opener", ["open", "mode", "cli"])
def test_odd_files_are_refused_at_once(capsys, tmp_path, make, reason, opener):
    path = str(make(tmp_path))
    # Should opening a FIFO block, a writer comes after a while to end the
    # wait, so the test fails instead of hanging (the reader holds the GIL).
    writer = subprocess.Popen(["sh", "-c", 'sleep 5; : > "$0"', path]) if stat.S_ISFIFO(os.stat(path).st_mode) \
        else None
    try:
        _open_odd_file(capsys, path, reason, opener)
    finally:
        if writer is not None:
            writer.kill()
            writer.wait()


def _open_odd_file(capsys, path, reason, opener):
    started = time.monotonic()
    if opener == "cli":
        code, out, err = run(capsys, "info", path)
        assert code == cli.EXIT_BAD_FILE and reason in err
    else:
        with pytest.raises(RuntimeError) as raised:
            if opener == "open":
                _sdfkit.SqlceDatabase(path)
            else:
                _sdfkit.SqlceDatabase.get_encryption_mode_from_file(path)
        assert str(raised.value) == f"cannot open file: {path}: {reason}"
    assert time.monotonic() - started < 5


def test_missing_file_says_so(capsys, tmp_path):
    path = str(tmp_path / "missing.sdf")
    with pytest.raises(RuntimeError) as raised:
        _sdfkit.SqlceDatabase(path)
    assert str(raised.value) == f"cannot open file: {path}: No such file or directory"
    code, _, err = run(capsys, "tables", path)
    assert code == cli.EXIT_BAD_FILE and "No such file or directory" in err


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file_says_permission_denied(tmp_path, orders):
    os.chmod(orders, 0)
    with pytest.raises(RuntimeError, match="Permission denied"):
        _sdfkit.SqlceDatabase(orders)


def test_symlink_loop_says_so(tmp_path):
    loop = tmp_path / "loop.sdf"
    os.symlink(loop, loop)
    with pytest.raises(RuntimeError, match="Too many levels of symbolic links"):
        _sdfkit.SqlceDatabase(str(loop))


# -- what is a database ----------------------------------------------------------------------

@pytest.fixture
def not_databases(tmp_path):
    zeros = tmp_path / "zeros.sdf"
    zeros.write_bytes(bytes(4096 * 4))
    noise = tmp_path / "noise.sdf"
    noise.write_bytes(bytes((i * 1103515245 + 12345) >> 16 & 0xFF for i in range(4096 * 4)))
    return {"zeros": str(zeros), "noise": str(noise)}


@pytest.mark.parametrize("kind", ["zeros", "noise"])
@pytest.mark.parametrize("command", ["info", "tables", "schema", "query"])
def test_files_of_no_engine_are_not_a_database(capsys, not_databases, kind, command, monkeypatch):
    monkeypatch.setenv("SDFKIT_PASSWORD", "anything")
    argv = [command, not_databases[kind]] + (["SELECT 1"] if command == "query" else [])
    code, out, err = run(capsys, *argv)
    assert code == cli.EXIT_BAD_FILE
    assert "not a SQL Server Compact database" in err


@pytest.mark.parametrize("version, name", [
    (0x002DD714, "SQL Server Compact 3.0/3.1"),
    (0x00357B9D, "SQL Server Compact 3.5"),
    (0x003D0900, "SQL Server Compact 4.0"),
])
def test_known_signatures_are_named_and_an_empty_database_is_still_one(capsys, tmp_path, version, name):
    empty = str(DatabaseBuilder(version=version).write(tmp_path / "empty.sdf"))
    code, out, _ = run(capsys, "info", empty)
    assert code == 0 and f"Format:      {name}\n" in out and "Tables:      0" in out
    assert run(capsys, "tables", empty)[:2] == (0, "")


# -- exit codes by kind of failure -----------------------------------------------------------

@pytest.mark.parametrize("error, code", [
    (_sdfkit.InvalidPasswordError("no such table: x"), cli.EXIT_PASSWORD),
    (_sdfkit.PasswordRequiredError("cannot open file"), cli.EXIT_PASSWORD),
    (_sdfkit.UnsupportedEncryptionModeError("password"), cli.EXIT_BAD_FILE),
    (_sdfkit.NoSuchTableError("password required"), cli.EXIT_NO_TABLE),
    (RuntimeError("password exceeds maximum supported length"), cli.EXIT_BAD_FILE),
    (RuntimeError("file is password-protected"), cli.EXIT_BAD_FILE),
    (IndexError("no such table: x"), cli.EXIT_BAD_FILE),
    (files.NotADatabaseError(), cli.EXIT_BAD_FILE),
    (O.OutputExists("x"), cli.EXIT_OUTPUT),
    (PermissionError(13, "Permission denied", "out.csv"), cli.EXIT_OUTPUT),
    (ImportError("no module named pyarrow"), cli.EXIT_FAILURE),
    (KeyboardInterrupt(), cli.EXIT_INTERRUPTED),
    (O.Terminated(signal.SIGTERM), cli.EXIT_TERMINATED),
])
def test_exit_code_follows_the_exception_type_not_its_message(capsys, orders, monkeypatch, error, code):
    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(files, "open_described", fail)  # where the command opens the file
    got, out, err = run(capsys, "tables", orders)
    assert got == code and err.startswith("sdfkit: ")


def test_reader_errors_carry_their_types(tmp_path, secret, orders):
    with pytest.raises(_sdfkit.PasswordRequiredError):
        _sdfkit.SqlceDatabase(secret)
    with pytest.raises(_sdfkit.InvalidPasswordError):
        _sdfkit.SqlceDatabase(secret, "x" * 41)  # too long to be any password
    with _sdfkit.SqlceDatabase(orders) as db, pytest.raises(_sdfkit.NoSuchTableError):
        db.count("NoSuch")


# -- usability -------------------------------------------------------------------------------

@pytest.mark.parametrize("argv, expected", [
    (["export", "{f}", "-f", "jsonl", "Customers"], '{"id": 10, "name": "Zo\u00eb"}'),
    (["export", "{f}", "Customers", "-f", "jsonl", "--limit", "1"], '{"id": 10, "name": "Zo\u00eb"}'),
    (["export", "{f}", "--limit", "1", "Customers", "--columns", "name"], "name\r\nZo\u00eb\r\n"),
    (["schema", "{f}", "--sql", "Customers"], 'CREATE TABLE "Customers"'),
    (["query", "{f}", "-f", "csv", "SELECT 1 AS one"], "one\r\n1\r\n"),
])
def test_options_may_stand_anywhere(capsys, orders, argv, expected):
    code, out, err = run(capsys, *[a.format(f=orders) for a in argv])
    assert (code, err) == (0, "") and expected in out


@pytest.mark.parametrize("argv, expected", [
    (["tables", "--", "-x.sdf"], "Customers\n"),
    (["check", "--", "-x.sdf"], "-x.sdf: no damage found"),
    (["export", "-f", "jsonl", "--limit", "1", "--", "-x.sdf", "Customers"], '{"id": 10, "name": "Zo\u00eb"}'),
    (["export", "./-x.sdf", "-f", "jsonl", "--", "Customers"], '{"id": 10, "name": "Zo\u00eb"}'),
    (["export", "--", "x.sdf", "--all"], "no such table: --all"),  # a table, not the option
    (["export", "--limit", "1", "--", "x.sdf", "Customers", "-f", "jsonl"], "no such table: -f"),
])
def test_arguments_after_a_double_dash_are_positional(capsys, orders, tmp_path, monkeypatch, argv, expected):
    monkeypatch.chdir(tmp_path)
    os.link(orders, tmp_path / "-x.sdf")
    os.link(orders, tmp_path / "x.sdf")
    code, out, err = run(capsys, *argv)
    if expected.startswith("no such table"):
        assert code == cli.EXIT_NO_TABLE and expected in err
    else:
        assert (code, err) == (0, "") and expected in out


def test_counts_of_one_are_singular(capsys, tmp_path):
    path = one_table(tmp_path / "one.sdf", "Single", [Column("id", "int")], [[1]])
    code, out, _ = run(capsys, "info", path)
    assert "Single  1 row\n" in out
    code, out, err = run(capsys, "export", path, "--all", "-o", tmp_path / "out")
    assert "exported 1 table, 1 row, to" in err
    code, out, _ = run(capsys, "query", path, "SELECT * FROM Single")
    assert out.endswith("(1 row)\n")
    code, out, _ = run(capsys, "schema", path)
    assert "Single (1 column)" in out


@pytest.mark.parametrize("asked, hint", [
    ("Order", "did you mean 'Orders'?"),
    ("custmers", "did you mean 'Customers'?"),
    ("Zebra", None),
])
def test_unknown_table_suggests_the_nearest_names(capsys, orders, asked, hint):
    code, out, err = run(capsys, "schema", orders, asked)
    assert code == cli.EXIT_NO_TABLE
    assert (hint in err) if hint else ("did you mean" not in err)


def test_exit_codes_are_listed_once_in_the_main_help(capsys):
    code, out, _ = run(capsys, "--help")
    assert code == 0 and out.count("exit codes:") == 1 and "4  password missing or wrong" in out
    for command in ("info", "export", "query", "convert"):
        with pytest.raises(SystemExit):
            cli.build_parser().parse_args([command, "--help"])
        assert "exit codes:" not in capsys.readouterr().out


def test_readme_example_outputs_do_not_dirty_the_checkout():
    from test_cli_readme import readme_examples

    repo = Path(__file__).resolve().parents[2]
    if not (repo / ".git").exists():
        pytest.skip("not a git checkout")
    written = []
    for argv, _, _, _ in readme_examples():
        if argv[0] == "export" and "-o" in argv:
            written.append(argv[argv.index("-o") + 1] + "/Customers.csv")
        elif argv[0] == "convert":
            written.append(argv[2])
    assert written
    done = subprocess.run(["git", "-C", str(repo), "check-ignore", "--no-index", *written],
                          capture_output=True, text=True)
    assert sorted(done.stdout.split()) == sorted(written)


# -- outputs: complete or absent -------------------------------------------------------------

def test_export_never_follows_a_planted_symlink(capsys, orders, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    elsewhere = tmp_path / "elsewhere.csv"
    (out / "Customers.csv").symlink_to(elsewhere)  # dangling
    code, _, err = run(capsys, "export", orders, "Customers", "-o", out)
    assert code == cli.EXIT_OUTPUT and "exists" in err
    assert not elsewhere.exists()

    elsewhere.write_text("keep me", encoding="utf-8")
    code, _, _ = run(capsys, "export", orders, "Customers", "-o", out, "--force")
    assert code == 0
    assert elsewhere.read_text(encoding="utf-8") == "keep me"
    assert not (out / "Customers.csv").is_symlink()
    assert (out / "Customers.csv").read_text(encoding="utf-8").startswith("id,name")
    assert sorted(p.name for p in out.iterdir()) == ["Customers.csv"]


def _same_file(tmp_path, orders):
    return ["convert", orders, orders, "--force"]


def _through_a_link(tmp_path, orders):
    link = tmp_path / "link.sdf"
    link.symlink_to(orders)
    return ["convert", link, orders, "--force"]


def _hard_link(tmp_path, orders):
    other = tmp_path / "other.sdf"
    os.link(orders, other)
    return ["convert", orders, other, "--force"]


def _export_folder(tmp_path, orders):
    out = tmp_path / "out"
    out.mkdir()
    os.link(orders, out / "Customers.csv")  # the input, under a table's file name
    return ["export", out / "Customers.csv", "--all", "-o", out, "--force"]


def _many(tmp_path, orders):
    out = tmp_path / "many"
    out.mkdir()
    os.link(orders, out / "orders.sqlite")  # an input, where the first input's output goes
    return ["convert", orders, out / "orders.sqlite", out, "--force", "--jobs", "1"]


@pytest.mark.parametrize("case", [_same_file, _through_a_link, _hard_link, _export_folder, _many])
def test_an_input_is_never_replaced_even_with_force(capsys, orders, tmp_path, case):
    original = Path(orders).read_bytes()
    code, _, err = run(capsys, *case(tmp_path, orders))
    assert code == cli.EXIT_OUTPUT
    assert "is an input file" in err
    assert Path(orders).read_bytes() == original


def test_temporary_names_are_unpredictable_and_exclusive(tmp_path, monkeypatch):
    seen = []
    real_mkstemp = O.tempfile.mkstemp

    def spy(*args, **kwargs):
        fd, name = real_mkstemp(*args, **kwargs)
        seen.append((fd, name, os.fstat(fd).st_mode))
        return fd, name

    monkeypatch.setattr(O.tempfile, "mkstemp", spy)
    target = str(tmp_path / "t.csv")
    for _ in range(2):
        with O.output_file(target, force=True) as out:
            out.write("x")
            assert not os.path.exists(target) or open(target).read() == "x"
    assert len({name for _, name, _ in seen}) == 2
    assert all(os.path.dirname(name) == str(tmp_path) for _, name, _ in seen)
    assert os.listdir(tmp_path) == ["t.csv"]
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o666 & ~_umask()


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def test_no_space_left_names_the_file_and_leaves_nothing(capsys, orders, tmp_path, monkeypatch):
    import sdfkit.export as E

    def full(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(E, "export_table", full)
    out = tmp_path / "out"
    code, _, err = run(capsys, "export", orders, "Customers", "-o", out)
    assert code == cli.EXIT_OUTPUT
    assert f"cannot write {out / 'Customers.csv'}: No space left on device" in err
    assert list(out.iterdir()) == []


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    db = DatabaseBuilder()
    table = db.add_table("Big", [Column("id", "int"), Column("text", "nvarchar", size=200)])
    for i in range(60_000):
        table.add_row([i, f"row {i} " + "x" * 100])
    return str(db.write(tmp_path_factory.mktemp("big") / "big.sdf"))


def _stop_midway(argv, watch, signum, cwd):
    """Starts the tool, sends `signum` once `watch()` is true, returns the finished process."""
    proc = subprocess.Popen([sys.executable, "-m", "sdfkit", *map(str, argv)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not watch() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert proc.poll() is None, "finished before the signal"
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, err.decode("utf-8", "replace")


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_export_stopped_midway_leaves_no_file(tmp_path, big, signum, code):
    out = tmp_path / "out"
    # The rows are written a batch at a time, this table's in one write: the
    # signal comes once the temporary file is there, while its rows are read.
    started = lambda: out.is_dir() and any(out.iterdir())
    got, err = _stop_midway(["export", big, "Big", "-o", out, "-q"], started, signum, tmp_path)
    assert got == code and "Traceback" not in err
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_convert_stopped_midway_leaves_no_file(tmp_path, big, signum, code):
    started = lambda: any(p.name.endswith(".tmp-journal") for p in tmp_path.iterdir())
    got, err = _stop_midway(["convert", big, tmp_path / "out.sqlite", "-q"], started, signum, tmp_path)
    assert got == code and "Traceback" not in err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_query_stopped_midway_ends_cleanly(tmp_path, big, signum, code):
    # SQLite reads the table straight from its scan, the scan running on a
    # thread of its own: the signal stops both, between two steps of the
    # statement. Each row here costs a large value, so it runs for seconds.
    began = time.monotonic()
    sql = "SELECT max(length(printf('%.*c', 100000 + id % 7, 'x'))) FROM Big"
    got, err = _stop_midway(["query", big, sql], lambda: time.monotonic() - began > 2, signum, tmp_path)
    assert got == code and "Traceback" not in err
    assert time.monotonic() - began < 30


@pytest.mark.parametrize("tables, expected", [
    # `a/b` sorts first, yet `a_b` keeps the name that is its own.
    (["a/b", "a_b", "Plain"], {"a_b.csv": "a_b", "a_b-2.csv": "a/b", "Plain.csv": "Plain"}),
    # Names equal but for case would be one file on many file systems.
    (["a/b", "a_b", "A_B"], {"A_B.csv": "A_B", "a_b-2.csv": "a/b", "a_b-3.csv": "a_b"}),
])
def test_each_table_gets_its_own_file_and_the_mapping_is_shown(capsys, tmp_path, tables, expected):
    db = DatabaseBuilder()
    for name in tables:
        db.add_table(name, [Column("v", "nvarchar", size=10)]).add_row([name])
    path = str(db.write(tmp_path / "names.sdf"))
    out = tmp_path / "out"
    code, _, err = run(capsys, "export", path, "--all", "-o", out)
    assert code == 0
    made = {p.name: p.read_bytes().decode("utf-8").split("\r\n")[1] for p in out.iterdir()}
    assert made == expected
    for name, table in made.items():
        shown = f"table {table!r} \u2192 {name}"
        assert (shown in err) == (name != table + ".csv")


# -- terminal safety -------------------------------------------------------------------------

HOSTILE = "Evil\x1b]0;owned\x07\x1b[2J\r"


@pytest.fixture
def hostile(tmp_path):
    return one_table(tmp_path / "hostile.sdf", HOSTILE, [Column("c\x1b[31m", "nvarchar", size=60)],
                     [["v\x1b[5m\x07\\path"]])


@pytest.mark.parametrize("argv", [
    ["tables", "{f}"],
    ["info", "{f}"],
    ["schema", "{f}"],
    ["query", "{f}", 'SELECT * FROM "' + HOSTILE + '"'],
    ["schema", "{f}", "Evil\x1b"],  # the error's did-you-mean quotes the name
    ["export", "{f}", "--all", "-o", "{out}"],  # the table -> file line
])
def test_control_characters_from_the_file_never_reach_the_terminal(capsys, hostile, tmp_path, argv):
    code, out, err = run(capsys, *[a.format(f=hostile, out=tmp_path / "out") for a in argv])
    assert out + err
    for ch in "\x1b\x07\r":
        assert ch not in out and ch not in err
    assert "\\x1b" in out + err


def test_check_escapes_the_names_in_its_problems_and_the_path(capsys, hostile, tmp_path, monkeypatch):
    from sdfkit import damage

    path = tmp_path / "e\x1b[31mx.sdf"
    os.link(hostile, path)
    code, out, _ = run(capsys, "check", path)
    assert code == 0 and "e\\x1b[31mx.sdf: no damage found" in out
    # A problem names the file's tables and columns as they are.
    found = damage.Problem(kind="row_count", table=HOSTILE, message=f"table {HOSTILE}: 1 rows read")
    monkeypatch.setattr(damage, "check_database", lambda db, p: damage.CheckReport(path=p, problems=[found]))
    code, out, err = run(capsys, "check", path)
    assert code == cli.EXIT_DAMAGED
    for ch in "\x1b\x07\r":
        assert ch not in out + err
    assert "Evil\\x1b]0;owned" in out and "e\\x1b[31mx.sdf: 1 problem found" in out


def test_query_table_view_escapes_shortens_and_keeps_backslashes(capsys, hostile, tmp_path):
    long_text = "x" * 500
    path = one_table(tmp_path / "long.sdf", "T", [Column("t", "ntext"), Column("b", "image")],
                     [[long_text, bytes(2_200_000)], ["C:\\dir\\file", b"\x01"]])
    code, out, _ = run(capsys, "query", path, "SELECT t, b FROM T")
    lines = out.splitlines()
    assert code == 0 and "<binary 2.2 MB>" in lines[2] and "x" * 40 + "\u2026" in lines[2]
    assert max(len(line) for line in lines) < 200
    assert "C:\\dir\\file" in lines[3]

    code, out, _ = run(capsys, "query", hostile, 'SELECT * FROM "' + HOSTILE + '"')
    assert "v\\x1b[5m\\x07\\path" in out


def test_query_table_view_streams(monkeypatch):
    monkeypatch.setattr(cli, "TABLE_WIDTH_ROWS", 10)
    pulled = []

    def source():
        for i in range(50):
            pulled.append(i)
            yield (i,)

    class Out(io.StringIO):
        first_write_after = None

        def write(self, text):
            if self.first_write_after is None:
                self.first_write_after = len(pulled)
            return super().write(text)

    out = Out()
    cli._print_table(["n"], source(), out)
    lines = out.getvalue().splitlines()
    assert out.first_write_after <= 11  # printing began before the whole result was read
    assert lines[-1] == "(50 rows)" and len(lines) == 53
    assert lines[2].strip() == "0" and lines[-2].strip() == "49"


# -- query: only reading SQL -----------------------------------------------------------------

@pytest.mark.parametrize("sql, allowed", [
    ("SELECT fts3_tokenizer('simple')", False),
    ("SELECT load_extension('x')", False),
    ("SELECT length(zeroblob(1000000000))", False),
    ("SELECT upper(name), count(*), max(id), coalesce(NULL, 1), printf('%d', 5) FROM Customers", True),
    ("SELECT json_object('a', id), abs(-1), round(1.5), typeof(id) FROM Customers", True),
    ("EXPLAIN SELECT * FROM Customers", True),
    ("EXPLAIN QUERY PLAN SELECT * FROM Customers WHERE id = 10", True),
    ("explain query plan select 1", True),
])
def test_query_allows_only_harmless_functions(capsys, orders, sql, allowed):
    code, out, err = run(capsys, "query", orders, sql)
    if allowed:
        assert (code, err) == (0, "") and out.strip()
    else:
        assert code == cli.EXIT_USAGE and "not allowed" in err and out == ""


def test_runaway_query_stops_on_ctrl_c(orders, tmp_path):
    sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c"
    proc = subprocess.Popen([sys.executable, "-m", "sdfkit", "query", orders, sql],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(2)
    assert proc.poll() is None
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert time.monotonic() - sent < 1.5
    assert proc.returncode == cli.EXIT_INTERRUPTED and b"Traceback" not in err


# -- CSV for spreadsheets --------------------------------------------------------------------

def test_csv_keeps_formula_like_cells_unless_excel_safe(capsys, tmp_path):
    cells = ["=1+2", "+cmd", "-x", "@SUM(A1)", "-5", "+1.5e3", "plain", ""]
    path = one_table(tmp_path / "f.sdf", "F", [Column("v", "nvarchar", size=20)], [[c] for c in cells])
    code, out, _ = run(capsys, "export", path, "F")
    assert [r[0] for r in csv.reader(io.StringIO(out, newline=""))][1:] == cells
    code, out, _ = run(capsys, "export", path, "F", "--excel-safe")
    assert [r[0] for r in csv.reader(io.StringIO(out, newline=""))][1:] == \
        ["'=1+2", "'+cmd", "'-x", "'@SUM(A1)", "-5", "+1.5e3", "plain", ""]
    code, _, err = run(capsys, "export", path, "F", "--excel-safe", "-f", "jsonl")
    assert code == cli.EXIT_USAGE


# -- duplicate column names ------------------------------------------------------------------

@pytest.fixture
def duplicates(tmp_path):
    # Only a damaged or hostile catalog names two columns alike; `x_2` exists too.
    columns = [Column("x", "int"), Column("x", "nvarchar", size=10), Column("x_2", "int"), Column("x", "int")]
    return one_table(tmp_path / "dup.sdf", "D", columns, [[1, "two", 3, 4]])


def test_duplicate_column_names_keep_every_value(duplicates):
    with _sdfkit.SqlceDatabase(duplicates) as db:
        with pytest.warns(UserWarning, match="^table 'D': repeated column names are read under new ones: "
                                             "'x' as 'x_3', 'x' as 'x_4'$"):
            assert [c.name for c in db.table_schema("D")] == ["x", "x_3", "x_2", "x_4"]
        with pytest.warns(UserWarning):
            assert db.columns("D") == ["x", "x_3", "x_2", "x_4"]
        expected = {"x": 1, "x_3": "two", "x_2": 3, "x_4": 4}
        assert db.read_table("D") == [expected]
        assert list(db.iterate_table("D")) == [expected]


@pytest.mark.parametrize("fmt, parse", [
    ("csv", lambda text: dict(zip(*csv.reader(io.StringIO(text, newline=""))))),
    ("jsonl", lambda text: {k: str(v) for k, v in json.loads(text).items()}),
    ("json", lambda text: {k: str(v) for k, v in json.loads(text)[0].items()}),
])
def test_duplicate_columns_are_exported_apart_with_a_warning(capsys, duplicates, fmt, parse):
    code, out, err = run(capsys, "export", duplicates, "D", "-f", fmt)
    assert code == 0
    assert parse(out) == {"x": "1", "x_3": "two", "x_2": "3", "x_4": "4"}
    assert err.count("sdfkit: warning: table 'D': repeated column names are read under new ones: "
                     "'x' as 'x_3', 'x' as 'x_4'\n") == 1


def test_duplicate_columns_survive_sql_and_convert(capsys, duplicates, tmp_path):
    code, out, _ = run(capsys, "export", duplicates, "D", "-f", "sql")
    conn = sqlite3.connect(":memory:")
    conn.executescript(out)
    assert conn.execute('SELECT "x", "x_3", "x_2", "x_4" FROM "D"').fetchall() == [(1, "two", 3, 4)]
    code, _, err = run(capsys, "convert", duplicates, tmp_path / "dup.sqlite")
    conn = sqlite3.connect(tmp_path / "dup.sqlite")
    assert code == 0 and conn.execute('SELECT "x", "x_3", "x_2", "x_4" FROM "D"').fetchall() == [(1, "two", 3, 4)]


def test_a_name_repeated_many_times_gives_one_short_warning(tmp_path):
    path = one_table(tmp_path / "many.sdf", "M", [Column("c", "int") for _ in range(500)], [[1] * 500])
    with _sdfkit.SqlceDatabase(path) as db:
        started = time.monotonic()
        with pytest.warns(UserWarning, match="'c' as 'c_4' and 496 more$"):
            names = db.columns("M")
        row = db.read_table("M")[0]
        assert time.monotonic() - started < 2
    assert names[:3] == ["c", "c_2", "c_3"] and len(set(names)) == 500 and list(row) == names


def test_a_path_with_a_nul_opens_nothing(orders):
    with pytest.raises(RuntimeError, match="contains a NUL character"):
        _sdfkit.SqlceDatabase(bytearray(orders.encode() + b"\0ignored"))


# -- Ctrl-C during long native work ----------------------------------------------------------

def _interrupt_after(seconds, script):
    """Runs `script` in a fresh interpreter, sends SIGINT after `seconds`;
    returns (how long after the signal it ended, its stdout)."""
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"
    time.sleep(seconds)
    assert proc.poll() is None, proc.communicate()
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    return time.monotonic() - sent, out + err


def test_open_of_a_large_file_answers_ctrl_c(tmp_path):
    path = tmp_path / "large.sdf"
    with open(path, "wb") as f:
        f.truncate(8 << 30)  # sparse: pages of zeros, read in full by the page pass
    script = f"""
import sys, _sdfkit
print("ready", flush=True)
try:
    _sdfkit.SqlceDatabase({str(path)!r})
    print("opened")
except KeyboardInterrupt:
    print("interrupted")
"""
    took, out = _interrupt_after(1.0, script)
    assert "interrupted" in out and took < 1.5


def test_read_table_answers_ctrl_c(big):
    # The profiler tells whether read_table itself raised (the signal was
    # looked at inside it) or the signal came between two calls (while a
    # result was being freed); then the next signal is waited for.
    script = f"""
import sys, _sdfkit
db = _sdfkit.SqlceDatabase({big!r})
ends = []
def watch(frame, event, arg):
    if event in ("c_return", "c_exception") and getattr(arg, "__name__", "") == "read_table":
        ends.append(event)
print("ready", flush=True)
while True:
    # Put back for every try: a signal that lands in watch itself raises
    # there, and Python then removes the profile function for good.
    ends.clear()
    sys.setprofile(watch)
    try:
        while True:
            db.read_table("Big")
    except KeyboardInterrupt:
        sys.setprofile(None)
        if ends and ends[-1] == "c_exception":
            print("interrupted: c_exception", flush=True)
            break
        print("between calls", flush=True)
"""
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline() == "ready\n"
    time.sleep(0.8)
    # Most signals land inside read_table; on a busy machine a run of them
    # can land between calls, so there are many tries.
    for _ in range(100):
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.2)  # back inside its loop after the last answer
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        took = time.monotonic() - sent
        if line != "between calls\n":
            break
    else:
        proc.kill()
        proc.communicate()
        pytest.fail("every Ctrl-C landed between two calls of read_table")
    proc.communicate(timeout=60)
    assert line == "interrupted: c_exception\n" and took < 1.5


def test_duplicate_columns_keep_their_values_in_arrow_and_query(capsys, duplicates):
    pytest.importorskip("pyarrow")
    import sdfkit

    with sdfkit.open(duplicates) as db, pytest.warns(UserWarning):
        assert sdfkit.to_arrow(db, "D").to_pylist() == [{"x": 1, "x_3": "two", "x_2": 3, "x_4": 4}]
        assert sdfkit.to_arrow(db, "D", columns=["x_4", "x_3"]).to_pylist() == [{"x_4": 4, "x_3": "two"}]
    code, out, _ = run(capsys, "query", duplicates, 'SELECT "x_4", "x_3" FROM "D"', "-f", "jsonl")
    assert code == 0 and json.loads(out) == {"x_4": 4, "x_3": "two"}
