"""Command-line tool ``sdfkit``: look into .sdf files and get their data out."""

from __future__ import annotations

import argparse
import difflib
import getpass
import importlib.util
import itertools
import os
import sqlite3
import sys
import warnings
from contextlib import contextmanager
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, NoReturn, Optional, Sequence, Tuple

import _sdfkit

from . import ddl
from . import damage as C
from . import export as E
from . import files
from . import postgres as P
from . import outputs as O
from . import names as N
from . import sqlite as S
from . import terminal as T
from . import values as V
from .schema_view import describe_text
from .terminal import display_width, pad

PASSWORD_ENV = "SDFKIT_PASSWORD"

# Exit codes.
EXIT_OK = 0
EXIT_FAILURE = 1        # anything else, e.g. a missing optional package
EXIT_USAGE = 2          # bad arguments (also an unknown column or a failing SQL query)
EXIT_BAD_FILE = 3       # the file cannot be read: missing, not a .sdf file, damaged, unsupported encryption
EXIT_PASSWORD = 4       # password missing or wrong
EXIT_NO_TABLE = 5       # a named table does not exist
EXIT_OUTPUT = 6         # the output cannot be written (exists without --force, no permission, ...)
EXIT_BROKEN_PIPE = 141
EXIT_DAMAGED = 7        # check found damage; export, query and convert with --strict skipped some
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

# A wrong password typed at the prompt may be typed again this many times.
PASSWORD_RETRIES = 2

EXIT_CODES_HELP = """\
exit codes:
    0  success
    1  other failure (e.g. an optional package such as pyarrow is missing)
    2  bad arguments, unknown column, or a query that SQLite rejects
    3  the file cannot be read (missing, not a regular file, not a SQL Server Compact
       database, damaged, unsupported encryption)
    4  password missing or wrong (or not valid UTF-8 text)
    5  no such table
    6  the output cannot be written (exists and --force not given, no permission, ...)
    7  the file is damaged: check found problems, or export, query or convert
       with --strict had to skip rows or values (without --strict they warn and exit 0)
  130  interrupted (Ctrl-C)     } no partial output file is left behind
  143  stopped by SIGTERM       }

passwords (for encrypted files), in this order:
  --password-file FILE   first line of FILE ('-' reads standard input)
  SDFKIT_PASSWORD        environment variable
  a prompt that does not echo, when standard input is a terminal
"""


class CliError(Exception):
    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


# -- helpers ---------------------------------------------------------------------------------

def _stderr(message: str) -> None:
    # Messages quote names from the file: never let them drive the terminal.
    print(f"sdfkit: {T.escape(message)}", file=sys.stderr)


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


def _valid_password(password: str, source: str) -> str:
    """The password, or a clean error when it cannot be text (bytes that are not UTF-8)."""
    try:
        password.encode("utf-8")
    except UnicodeEncodeError:
        raise CliError(EXIT_PASSWORD, f"the password from {source} is not valid UTF-8 text") from None
    return password


def _read_password_file(path: str) -> str:
    source = "standard input" if path == "-" else f"password file {path}"
    try:
        if path == "-":
            text = sys.stdin.readline()
        else:
            # utf-8-sig: Windows editors start a saved file with a byte order
            # mark, which is no part of the password.
            with open(path, encoding="utf-8-sig") as f:
                text = f.readline()
    except UnicodeDecodeError:
        raise CliError(EXIT_PASSWORD, f"the password from {source} is not valid UTF-8 text") from None
    except OSError as exc:
        raise CliError(EXIT_USAGE, f"cannot read password file {path}: {exc.strerror or type(exc).__name__}") from None
    return _valid_password(text.rstrip("\r\n"), source)


def _prompt_password(info: files.FileInfo) -> Optional[str]:
    try:
        typed = getpass.getpass(f"Password for {T.escape(info.path)}: ")
    except UnicodeDecodeError:
        raise CliError(EXIT_PASSWORD, "the password typed is not valid UTF-8 text") from None
    return _valid_password(typed, "the prompt") or None


def _can_prompt() -> bool:
    return sys.stdin is not None and sys.stdin.isatty()


def resolve_password(args: argparse.Namespace, info: files.FileInfo) -> Optional[str]:
    """The password for an encrypted file from the first route that gives one, else None."""
    if not info.encrypted:
        return None
    if args.password_file:
        return _read_password_file(args.password_file) or None
    from_env = os.environ.get(PASSWORD_ENV)
    if from_env:
        return _valid_password(from_env, f"the {PASSWORD_ENV} environment variable")
    if _can_prompt():
        return _prompt_password(info)
    return None


def _password_is_prompted(args: argparse.Namespace) -> bool:
    return not args.password_file and not os.environ.get(PASSWORD_ENV) and _can_prompt()


def _missing_password(path: str) -> CliError:
    return CliError(EXIT_PASSWORD,
                    f"{path} is encrypted: give its password with --password-file FILE "
                    f"or the {PASSWORD_ENV} environment variable")


def _open_with_retries(args: argparse.Namespace, info: files.FileInfo,
                       password: Optional[str]) -> Tuple[Any, Optional[str]]:
    """Opens the file of ``info``; a wrong password typed at the prompt may
    be typed again. The database, and the password that opened it."""
    retries = PASSWORD_RETRIES if info.encrypted and _password_is_prompted(args) else 0
    while True:
        try:
            return files.open_described(info, password), password
        except _sdfkit.InvalidPasswordError:
            if retries == 0:
                raise
            retries -= 1
            print("sdfkit: wrong password, try again", file=sys.stderr)
            password = _prompt_password(info)
            if password is None:
                raise _missing_password(info.path) from None


def _open_checked(args: argparse.Namespace, info: files.FileInfo, password: Optional[str]) -> Any:
    """Opens the file; a wrong password typed at the prompt may be typed again."""
    db, _ = _open_with_retries(args, info, password)
    return db


def open_database(args: argparse.Namespace) -> Any:
    info = files.file_info(args.file)
    files.check_database(info)
    password = resolve_password(args, info)
    if info.encrypted and password is None:
        raise _missing_password(args.file)
    return _open_checked(args, info, password)


def resolve_table(db: Any, name: str, tables: Optional[List[str]] = None) -> str:
    """The stored table name for ``name``: exact match, else the one match ignoring case."""
    tables = tables if tables is not None else list(db.list_tables())
    stored = N.stored_table(tables, name)
    if stored is not None:
        return stored
    raise CliError(EXIT_NO_TABLE, f"no such table: {name}" + _did_you_mean(name, tables))


def _did_you_mean(name: str, tables: Sequence[str]) -> str:
    """The nearest table names, compared without case, as a hint; empty when none is near."""
    by_folded: Dict[str, str] = {}
    for t in tables:
        by_folded.setdefault(t.casefold(), t)
    near = difflib.get_close_matches(name.casefold(), list(by_folded), n=3, cutoff=0.6)
    if not near:
        return ""
    return " (did you mean " + " or ".join(repr(by_folded[n]) for n in near) + "?)"


def select_columns(db: Any, table: str, selection: Optional[str]) -> List[Any]:
    schema = list(db.table_schema(table))
    if not selection:
        return schema
    by_name = {c.name: c for c in schema}
    by_folded: Dict[str, List[Any]] = {}
    for c in schema:
        by_folded.setdefault(c.name.casefold(), []).append(c)
    picked = []
    for raw in selection.split(","):
        name = raw.strip()
        column = by_name.get(name)
        if column is None and len(by_folded.get(name.casefold(), [])) == 1:
            column = by_folded[name.casefold()][0]
        if column is None:
            raise CliError(EXIT_USAGE, f"no such column in table {table}: {name}")
        picked.append(column)
    return picked


@contextmanager
def progress_bar(quiet: bool, total: Callable[[], int], desc: str) -> Iterator[Optional[Callable[[int], None]]]:
    """A progress bar on stderr when it is a terminal and not ``quiet``.

    ``total`` is called only when the bar is shown: counting rows reads the table's pages.
    """
    if quiet or not sys.stderr.isatty():
        yield None
        return
    try:
        from tqdm import tqdm  # type: ignore[import]
    except ImportError:
        yield None
        return
    bar = tqdm(total=total(), desc=desc, unit=" rows", file=sys.stderr, leave=False, dynamic_ncols=True)
    try:
        yield bar.update
    finally:
        bar.close()


def _use_replacing_errors(stream: IO[str]) -> None:
    reconfigure = getattr(stream, "reconfigure", None)
    if reconfigure is not None:
        try:
            reconfigure(encoding="utf-8", errors=V.TEXT_ERRORS)
        except (ValueError, OSError):
            pass


# -- commands --------------------------------------------------------------------------------

def cmd_info(args: argparse.Namespace) -> int:
    info = files.file_info(args.file)
    files.check_database(info)
    mode = info.encryption
    if not info.encrypted:
        mode_text = "none"
    else:
        mode_text = mode.name if mode.name != "???" else f"unknown mode {int(mode)}"
    known = info.version_number in files.SIGNATURES
    print(f"File:        {T.escape(info.path)}")
    print(f"Format:      {'SQL Server Compact ' + info.version if known else 'unknown (' + info.version + ')'}")
    print(f"Encryption:  {mode_text}")
    print(f"Pages:       {info.page_count} ({info.size} bytes)")
    password = resolve_password(args, info)
    if info.encrypted and password is None:
        print("Tables:      (encrypted: the password is needed to list tables and count rows;")
        print(f"             give it with --password-file FILE or {PASSWORD_ENV})")
        return EXIT_OK
    with _open_checked(args, info, password) as db:
        tables = list(db.list_tables())
        print(f"Tables:      {len(tables)}")
        if tables:
            shown = [T.escape(t) for t in tables]
            counts = [db.count(t) for t in tables]
            width = max(display_width(t) for t in shown)
            count_width = max(len(str(c)) for c in counts)
            print()
            for table, count in zip(shown, counts):
                print(f"  {pad(table, width)}  {str(count).rjust(count_width)} {'row' if count == 1 else 'rows'}")
    return EXIT_OK


def cmd_tables(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        for table in db.list_tables():
            print(T.escape(table))
    return EXIT_OK


def cmd_schema(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        all_tables = list(db.list_tables())
        tables = [resolve_table(db, args.table, all_tables)] if args.table else all_tables
        infos = [db.describe(t) for t in tables]
        if args.sql or args.dialect:
            schema = ddl.Schema(infos, args.dialect or "sqlite")
            script = schema.script()
            for message in schema.warnings if not args.quiet else ():
                _stderr(f"warning: {message}")
            # SQL for a file or a pipe stays exact; on a terminal it is only read.
            sys.stdout.write("\n".join(T.escape(line) for line in script.split("\n"))
                             if sys.stdout.isatty() else script)
            return EXIT_OK
        if infos:
            print("\n\n".join(describe_text(info) for info in infos))
    return EXIT_OK


def _pick_tables(db: Any, args: argparse.Namespace) -> List[str]:
    all_tables = list(db.list_tables())
    if args.all:
        if args.tables:
            raise CliError(EXIT_USAGE, "give table names or --all, not both")
        return all_tables
    if not args.tables:
        raise CliError(EXIT_USAGE, "name the tables to export, or give --all")
    picked = []
    for name in args.tables:
        table = resolve_table(db, name, all_tables)
        if table not in picked:
            picked.append(table)
    return picked


def cmd_export(args: argparse.Namespace) -> int:
    if args.format != "csv" and (args.null is not None or args.no_header or args.excel_safe):
        raise CliError(EXIT_USAGE, "--null, --no-header and --excel-safe apply to --format csv only")
    if args.null is not None and V.holds_surrogates(args.null):
        # Bytes that are not UTF-8 in the argument (kept as lone surrogates):
        # a CSV file in UTF-8 cannot hold them.
        raise CliError(EXIT_USAGE, "--null must be text that UTF-8 can hold")
    to_stdout = args.output in (None, "-")
    with C.TrackedDatabase(open_database(args)) as db:
        tables = _pick_tables(db, args)
        if to_stdout and len(tables) != 1:
            raise CliError(EXIT_USAGE, "exporting several tables needs -o DIR (one file per table)")
        selections = [select_columns(db, t, args.columns) for t in tables]
        options = dict(limit=args.limit, header=not args.no_header,
                       null=args.null if args.null is not None else "", excel_safe=args.excel_safe)
        if to_stdout:
            _use_replacing_errors(sys.stdout)
            # Rows printed on the terminal would be torn apart by a bar drawn there too.
            quiet = args.quiet or sys.stdout.isatty()
            with progress_bar(quiet, lambda: _total(db, tables[0], args.limit), tables[0]) as tick:
                E.export_table(db, tables[0], selections[0], args.format, sys.stdout,
                               progress=tick, **options)
            sys.stdout.flush()
            return _damage_warnings(args, db)
        paths = E.output_paths(args.output, tables, E.EXTENSIONS[args.format])
        for path in paths:
            O.refuse_input(path)
        if not args.force:
            existing = [p for p in paths if O.exists(p)]
            if existing:
                raise CliError(EXIT_OUTPUT, f"{existing[0]} exists; use --force to overwrite")
        os.makedirs(args.output, exist_ok=True)
        extension = E.EXTENSIONS[args.format]
        for table, path in zip(tables, paths):
            if os.path.basename(path) != table + extension:
                _stderr(f"table {table!r} \u2192 {os.path.basename(path)}")
        total_rows = 0
        for table, columns, path in zip(tables, selections, paths):
            with progress_bar(args.quiet, lambda: _total(db, table, args.limit), table) as tick, \
                    O.output_file(path, force=args.force) as out:
                total_rows += E.export_table(db, table, columns, args.format, out,
                                             progress=tick, **options)
        if not args.quiet:
            _stderr(f"exported {plural(len(tables), 'table')}, {plural(total_rows, 'row')}, to {args.output}")
        return _damage_warnings(args, db)


def _total(db: Any, table: str, limit: Optional[int]) -> int:
    count: int = db.count(table)
    return count if limit is None else min(count, limit)


def cmd_query(args: argparse.Namespace) -> int:
    if V.holds_surrogates(args.sql):
        # Bytes that are not UTF-8 in the argument (kept as lone surrogates).
        raise CliError(EXIT_USAGE, "the statement must be text that UTF-8 can hold")
    with C.TrackedDatabase(open_database(args)) as db:
        try:
            names, rows, _ = S.run_query(db, args.sql, warn=_warner(args))
            out = sys.stdout
            _use_replacing_errors(out)
            if args.format == "table":
                _print_table(names, rows, out)
            elif args.format == "csv":
                writer = E.CsvWriter(out)
                writer.write_row(names)
                for row in rows:
                    writer.write_row(V.to_text(v) for v in row)
            else:
                for row in rows:
                    out.write(E.json_line({n: V.to_json(v) for n, v in zip(names, row)}) + "\n")
        except S.QueryRefused as exc:
            raise CliError(EXIT_USAGE, f"query refused: {exc}") from None
        except sqlite3.Error as exc:
            if _value_not_exact(exc):
                # The scan met a numeric wider than its column after rows were
                # printed: the file is damaged, not the statement wrong.
                raise CliError(EXIT_BAD_FILE, _file_error(args, exc)) from None
            message = str(exc)
            if message.startswith("no such table:"):
                raise CliError(EXIT_NO_TABLE, message + _without_columns(db, message)) from None
            raise CliError(EXIT_USAGE, f"query failed: {message}") from None
        return _damage_warnings(args, db)


def _value_not_exact(exc: BaseException) -> bool:
    """Whether a query's error is the scan's refusal of a value its column
    cannot hold exactly (raised on as SQLite's error, the scan's behind it)."""
    not_exact = getattr(_sdfkit, "QueryNotExact", None)
    if not_exact is None:
        return False
    return isinstance(exc.__cause__, not_exact) or isinstance(exc.__context__, not_exact)


def _without_columns(db: Any, message: str) -> str:
    """Why SQLite has no such table when the file has it: a damaged catalog
    that describes no columns for it leaves it out of the query's tables."""
    name = message.partition(":")[2].strip()
    name = name[len("main."):] if name.lower().startswith("main.") else name
    for table in db.list_tables():
        if table.casefold() == name.casefold() and not db.columns(table):
            return " (the file describes no columns for it: a damaged catalog)"
    return ""


# Rows the table view looks at to choose its column widths before it prints
# any; later rows are printed as they come, a wider value widening its line only.
TABLE_WIDTH_ROWS = 200


def _print_table(names: Sequence[str], rows: Iterable[Sequence[Any]], out: IO[str]) -> None:
    """The rows as an aligned table, streamed: memory stays bounded by
    TABLE_WIDTH_ROWS rows whatever the result's size. Cells are escaped and
    long values shortened (see terminal.cell)."""
    def cell(value: Any) -> str:
        return "NULL" if value is None else T.cell(value, V.to_text(value) or "")

    def line(texts: Sequence[str], values: Sequence[Any]) -> str:
        parts = [pad(t, w, right=isinstance(v, (int, float))) for t, v, w in zip(texts, values, widths)]
        return "  ".join(parts).rstrip() + "\n"

    iterator = iter(rows)
    head = list(itertools.islice(iterator, TABLE_WIDTH_ROWS))
    shown = [T.escape(n) for n in names]
    widths = [display_width(n) for n in shown]
    head_texts = [[cell(v) for v in row] for row in head]
    for texts in head_texts:
        for i, text in enumerate(texts):
            widths[i] = max(widths[i], display_width(text))
    out.write("  ".join(pad(n, w) for n, w in zip(shown, widths)).rstrip() + "\n")
    out.write("  ".join("-" * w for w in widths) + "\n")
    count = 0
    for texts, values in zip(head_texts, head):
        out.write(line(texts, values))
        count += 1
    for values in iterator:
        out.write(line([cell(v) for v in values], values))
        count += 1
    out.write(f"({plural(count, 'row')})\n")


PARQUET_NEEDS = "--format parquet needs pyarrow and numpy: pip install 'sdfkit[arrow]'"


def cmd_convert(args: argparse.Namespace) -> int:
    if args.more or os.path.isdir(args.file):
        return _convert_many(args, [args.file] + list(args.more))
    if P.is_url(args.output):
        return _convert_postgres(args)
    O.protect(args.file)
    O.refuse_input(args.output)
    if O.exists(args.output) and not args.force:
        raise CliError(EXIT_OUTPUT, f"{args.output} exists; use --force to replace it")
    if args.format == "parquet":
        try:
            import numpy  # type: ignore[import]  # noqa: F401
            import pyarrow  # type: ignore[import]  # noqa: F401
        except ImportError:
            raise CliError(EXIT_FAILURE, PARQUET_NEEDS) from None
    elif os.path.isdir(args.output):
        raise CliError(EXIT_OUTPUT, f"{args.output} is a directory")
    with C.TrackedDatabase(open_database(args)) as db:
        tables = list(db.list_tables())
        converted = len(tables)
        if args.format == "parquet":
            rows = _convert_parquet(args, db, tables)
        else:
            with progress_bar(args.quiet, lambda: sum(db.count(t) for t in tables), "converting") as tick:
                def on_table(plan: S.TablePlan) -> Optional[Callable[[int], None]]:
                    for old, new in plan.renamed:
                        _stderr(f"warning: table {plan.source!r}: {old!r} is named {new!r} in SQLite")
                    return tick

                try:
                    done = S.convert(db, args.output, tables, on_table=on_table, warn=_warner(args),
                                     force=args.force)
                except sqlite3.Error as exc:
                    raise CliError(EXIT_OUTPUT, f"cannot write {args.output}: {exc}") from None
            rows = sum(count for _, count in done)
            converted = len(done)  # a table with no columns is left out, with a warning
        if not args.quiet:
            _stderr(f"converted {plural(converted, 'table')}, {plural(rows, 'row')}, into {args.output}")
        return _damage_warnings(args, db)


def _convert_many(args: argparse.Namespace, named: List[str]) -> int:
    """Several inputs (or folders of them) into the folder OUT, in worker processes."""
    from . import convert_many as M

    if P.is_url(args.output):
        raise CliError(EXIT_USAGE, "a PostgreSQL target takes one input file")
    inputs = M.expand_inputs(named)
    if not inputs:
        raise CliError(EXIT_USAGE, "no .sdf files in the folders given")
    jobs = args.jobs if args.jobs is not None else M.default_jobs()
    if jobs > 1 and len(inputs) > 1:
        if args.format == "parquet":
            M.quiet_native_threads()  # so that the workers can inherit pyarrow from this process
        M.prepare_workers(args.format)  # readies what the workers start from, meanwhile
    # Looked for, not imported: the workers write the Parquet files.
    if args.format == "parquet" and any(importlib.util.find_spec(m) is None for m in ("pyarrow", "numpy")):
        raise CliError(EXIT_FAILURE, PARQUET_NEEDS)
    if O.exists(args.output) and not os.path.isdir(args.output):
        raise CliError(EXIT_OUTPUT, f"{args.output} exists and is not a folder")
    # One password, from the usual routes, serves every encrypted input. The
    # inputs are looked through for one that needs it only when a route
    # could give one: else each encrypted input fails alone, as it would.
    password = None
    for path in inputs if args.password_file or os.environ.get(PASSWORD_ENV) or _can_prompt() else ():
        try:
            info = files.file_info(path)
        except (OSError, RuntimeError, ValueError):
            continue  # reported when it fails to convert
        if info.encrypted:
            password = resolve_password(args, info)
            if password is not None and _password_is_prompted(args):
                # Tried on the input it was asked for: typed wrong, it may be typed again.
                try:
                    db, password = _open_with_retries(args, info, password)
                    db.close()
                except (OSError, RuntimeError, ValueError):  # a wrong password included
                    pass  # the inputs it cannot open fail, each with its own message
            break

    def report(outcome: "M.Outcome") -> None:
        if outcome.failed:
            _stderr(f"error: {outcome.message}")
            return
        for note in outcome.notes if not args.quiet else ():
            _stderr(f"warning: {outcome.path}: {note}")
        for line in outcome.damage:
            _stderr(f"warning: {outcome.path}: {line}")
        if not args.quiet:
            _stderr(f"converted {outcome.path}: {plural(outcome.tables, 'table')}, {plural(outcome.rows, 'row')}")

    try:
        result = M.convert_many(inputs, args.output, args.format, jobs=jobs, password=password,
                                force=args.force, report=report, note=_warner(args))
    except M.InputError as exc:
        raise CliError(exc.code, str(exc)) from None
    outcomes = result.outcomes
    failed = [o for o in outcomes if o.failed]
    if not args.quiet:
        done = len(outcomes) - len(failed)
        _stderr(f"converted {done} of {plural(len(outcomes), 'file')}, {plural(result.rows, 'row')}, "
                f"into {args.output}" + (f"; {len(failed)} failed" if failed else ""))
    if failed:
        return failed[0].code
    return EXIT_DAMAGED if args.strict and any(o.damage for o in outcomes) else EXIT_OK


def _warner(args: argparse.Namespace) -> Callable[[str], None]:
    """Prints a conversion's warnings on stderr, unless -q."""
    def warn(message: str) -> None:
        if not args.quiet:
            _stderr(f"warning: {message}")
    return warn


def _convert_postgres(args: argparse.Namespace) -> int:
    if args.format != "sqlite":
        raise CliError(EXIT_USAGE, "a PostgreSQL target takes no --format")
    shown = P.redact(args.output)
    with C.TrackedDatabase(open_database(args)) as db:
        tables = list(db.list_tables())
        with progress_bar(args.quiet, lambda: sum(db.count(t) for t in tables), "converting") as tick:
            def on_table(table: ddl.TableDdl) -> Optional[Callable[[int], None]]:
                for old, new in table.renamed:
                    _stderr(f"warning: table {ddl.comment_text(table.source)}: {old!r} is named {new!r} "
                            f"in PostgreSQL")
                return tick

            try:
                import psycopg
            except ImportError:
                raise CliError(EXIT_FAILURE, "converting to PostgreSQL needs psycopg: "
                                             "pip install 'sdfkit[postgresql]'") from None
            try:
                done = P.convert(db, args.output, tables, force=args.force, on_table=on_table,
                                 warn=_warner(args))
            except P.TargetExists as exc:
                raise CliError(EXIT_OUTPUT, f"{shown}: {exc}") from None
            except psycopg.Error as exc:
                message = P.scrub(str(exc).strip(), args.output).replace("\n", " ")
                raise CliError(EXIT_OUTPUT, f"cannot write {shown}: {message}") from None
        rows = sum(count for _, count in done)
        if not args.quiet:
            _stderr(f"converted {len(done)} table(s), {rows} row(s), into {shown}")
        return _damage_warnings(args, db)


def _damage_warnings(args: argparse.Namespace, db: C.TrackedDatabase) -> int:
    """One warning line per table whose walks skipped something; exit 7 for them under --strict."""
    lines = list(db.warnings())
    for line in lines:
        _stderr(f"warning: {line}")
    return EXIT_DAMAGED if lines and args.strict else EXIT_OK


def cmd_check(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        report = C.check_database(db, args.file)
    out = sys.stdout
    _use_replacing_errors(out)
    # A problem names tables and columns of the file: shown escaped, one a line.
    for problem in report.problems:
        out.write(f"{T.escape(str(problem))}\n")
    if report.ok:
        if not args.quiet:
            out.write(f"{T.escape(args.file)}: no damage found\n")
        return EXIT_OK
    n = len(report.problems)
    out.write(f"{T.escape(args.file)}: {n} problem{'s' if n != 1 else ''} found\n")
    return EXIT_DAMAGED


def _convert_parquet(args: argparse.Namespace, db: Any, tables: List[str]) -> int:
    from .frames import write_parquet

    paths = E.output_paths(args.output, tables, ".parquet")
    os.makedirs(args.output, exist_ok=True)
    rows = 0
    for table, path in zip(tables, paths):
        if os.path.basename(path) != table + ".parquet":
            _stderr(f"table {table!r} \u2192 {os.path.basename(path)}")
        with O.output_path(path, force=args.force) as temporary:
            rows += write_parquet(db, table, temporary)
    return rows


# -- parser ----------------------------------------------------------------------------------

def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def _non_negative(text: str) -> int:
    value = _whole_number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text}")
    return value


def _positive(text: str) -> int:
    value = _whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more: {text}")
    return value


def _add_strict(p: argparse.ArgumentParser) -> None:
    p.add_argument("--strict", action="store_true",
                   help="exit 7 when rows or values of the file could not be read (default: warn, exit 0)")


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--password-file", metavar="FILE",
                        help="read the password of an encrypted file from FILE ('-': standard input)")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress bar, summary or warnings on stderr")

    parser = argparse.ArgumentParser(
        prog="sdfkit",
        description="Read SQL Server Compact (.sdf) database files and get their data out.",
        epilog=EXIT_CODES_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"sdfkit {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def add(name: str, help_text: str, func: Callable[[argparse.Namespace], int]) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text, description=help_text, parents=[common],
                           epilog="exit codes and password routes: sdfkit --help",
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        p.set_defaults(func=func)
        p.add_argument("file", metavar="FILE", help=".sdf file")
        return p

    add("info", "show format version, encryption, page count, tables and row counts", cmd_info)
    add("tables", "list the tables, one per line", cmd_tables)
    add("check", "read the whole file and list every damage found (exit 7 when there is any)", cmd_check)

    p = add("schema", "show the definition of every table, or of TABLE", cmd_schema)
    p.add_argument("table", metavar="TABLE", nargs="?")
    p.add_argument("--sql", action="store_true", help="print DDL that re-creates the tables")
    p.add_argument("--dialect", choices=ddl.DIALECTS,
                   help="SQL dialect of the DDL (implies --sql; default: sqlite)")

    p = add("export", "write tables as CSV, JSON Lines, JSON or SQL", cmd_export)
    p.add_argument("tables", metavar="TABLE", nargs="*", help="tables to export")
    p.add_argument("--all", action="store_true", help="export every table")
    p.add_argument("-f", "--format", choices=E.FORMATS, default="csv", help="output format (default: csv)")
    p.add_argument("-o", "--output", metavar="DIR",
                   help="directory for one file per table (default: standard output, one table)")
    p.add_argument("--columns", metavar="A,B,...", help="only these columns, in this order")
    p.add_argument("--limit", metavar="N", type=_non_negative, help="at most N rows per table")
    p.add_argument("--null", metavar="TEXT", help="CSV text for NULL (default: empty, unquoted)")
    p.add_argument("--no-header", action="store_true", help="CSV without the header line")
    p.add_argument("--excel-safe", action="store_true",
                   help="CSV for spreadsheets: put ' before cells starting with =, +, - or @ "
                        "(numbers excepted), so they are not run as formulas")
    p.add_argument("--force", action="store_true", help="overwrite existing files")
    _add_strict(p)

    p = add("query", "run a read-only SQL query (SQLite dialect) over the tables", cmd_query)
    p.add_argument("sql", metavar="SQL", help='e.g. "SELECT * FROM Orders WHERE id > 10"')
    p.add_argument("-f", "--format", choices=("table", "csv", "jsonl"), default="table",
                   help="output format (default: table)")
    _add_strict(p)

    p = add("convert", "copy every table into a new SQLite database, a PostgreSQL database "
                       "(or Parquet files); several files, or folders of them, convert in parallel "
                       "into the folder OUT", cmd_convert)
    p.add_argument("more", metavar="FILE", nargs="*", help="more .sdf files, or folders holding them")
    p.add_argument("output", metavar="OUT",
                   help="SQLite file to create, a postgresql://... URI, or a directory for --format parquet "
                        "and for several inputs")
    p.add_argument("-j", "--jobs", metavar="N", type=_positive,
                   help="worker processes for several inputs (default: the CPUs this process may use)")
    p.add_argument("-f", "--format", choices=("sqlite", "parquet"), default="sqlite",
                   help="sqlite (default) or parquet (needs pyarrow and numpy)")
    p.add_argument("--force", action="store_true",
                   help="replace OUT when it exists (PostgreSQL: drop and re-create existing tables)")
    _add_strict(p)
    return parser


def parse_arguments(parser: argparse.ArgumentParser, argv: Sequence[str]) -> argparse.Namespace:
    """Options may stand anywhere after the command, between and after its
    positional arguments (``export FILE -f jsonl Orders``)."""
    commands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction)).choices
    if argv and argv[0] in commands:
        command = commands[argv[0]]
        rest = list(argv[1:])
        args = _plain_or_intermixed(command, rest) if "--" in rest else command.parse_intermixed_args(rest)
        args.command = argv[0]
        return args
    return parser.parse_args(argv)  # --help, --version, or a usage error


class _NotPlain(Exception):
    pass


def _plain_or_intermixed(command: argparse.ArgumentParser, argv: List[str]) -> argparse.Namespace:
    """Arguments holding "--", after which every argument is positional
    (a file named -x.sdf, a table named --all). Plain parsing keeps that
    rule; it fails where options stand between positional arguments before
    the "--", and intermixed parsing then takes them (and reports any error
    itself). Intermixed parsing alone would lose a "--" that no positional
    argument precedes, and read what follows it as options."""
    def fail(message: str) -> NoReturn:
        raise _NotPlain()

    command.error = fail  # type: ignore[method-assign]
    try:
        return command.parse_args(argv)
    except _NotPlain:
        pass
    finally:
        del command.error
    return command.parse_intermixed_args(argv)


def _error(code: int, message: str) -> int:
    _stderr(f"error: {message}")
    return code


def _file_error(args: argparse.Namespace, exc: BaseException) -> str:
    message = str(exc)
    return message if args.file in message else f"cannot read {args.file}: {message}"


@contextmanager
def _warnings_as_lines() -> Iterator[None]:
    """The reader's warnings (a renamed duplicate column, ...) as one
    ``sdfkit: warning:`` line each, every distinct message once."""
    shown = set()

    def show(message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None) -> None:
        text = str(message)
        if text not in shown:
            shown.add(text)
            _stderr(f"warning: {text}")

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        yield


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    try:
        args = parse_arguments(parser, list(sys.argv[1:] if argv is None else argv))
    except SystemExit as exc:  # --help, --version or a usage error, already printed
        return exc.code if isinstance(exc.code, int) else EXIT_USAGE
    # The exit code follows the kind of failure, never the wording of a message.
    try:
        with O.cleanup_on_signals(), _warnings_as_lines():
            return int(args.func(args))
    except CliError as exc:
        return _error(exc.code, exc.message)
    except (_sdfkit.InvalidPasswordError, _sdfkit.PasswordRequiredError):
        # The reader's messages never hold the password; neither does this one.
        return _error(EXIT_PASSWORD, f"wrong password for {args.file}")
    except (_sdfkit.UnsupportedEncryptionModeError, files.NotADatabaseError) as exc:
        return _error(EXIT_BAD_FILE, f"{args.file}: {exc}")
    except _sdfkit.NoSuchTableError as exc:
        return _error(EXIT_NO_TABLE, str(exc))
    except O.OutputExists as exc:
        return _error(EXIT_OUTPUT, str(exc))
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except OSError as exc:
        # The reader reports its file's problems as RuntimeError: an OSError is the output's.
        where = f" {exc.filename}" if exc.filename is not None else ""
        return _error(EXIT_OUTPUT, f"cannot write{where}: {exc.strerror or exc}")
    except (RuntimeError, ValueError, IndexError) as exc:
        # The reader's own errors for a file it cannot read (damaged, not a .sdf file).
        return _error(EXIT_BAD_FILE, _file_error(args, exc))
    except ImportError as exc:
        return _error(EXIT_FAILURE, str(exc))
    except KeyboardInterrupt:
        _stderr("interrupted")
        return EXIT_INTERRUPTED
    except O.Terminated:
        _stderr("stopped")
        return EXIT_TERMINATED


if __name__ == "__main__":
    sys.exit(main())
