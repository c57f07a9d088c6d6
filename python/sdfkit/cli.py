"""Command-line tool ``sdfkit``: look into .sdf files and get their data out."""

from __future__ import annotations

import argparse
import getpass
import os
import sqlite3
import sys
import unicodedata
from contextlib import contextmanager
from typing import IO, Any, Callable, Dict, Iterator, List, Optional, Sequence

import _sdfkit

from . import damage as C
from . import export as E
from . import files
from . import sqlite as S
from . import values as V

PASSWORD_ENV = "SDFKIT_PASSWORD"

# Exit codes.
EXIT_OK = 0
EXIT_FAILURE = 1        # anything else, e.g. a missing optional package
EXIT_USAGE = 2          # bad arguments (also an unknown column or a failing SQL query)
EXIT_BAD_FILE = 3       # the file cannot be read: missing, not a .sdf file, damaged, unsupported encryption
EXIT_PASSWORD = 4       # password missing or wrong
EXIT_NO_TABLE = 5       # a named table does not exist
EXIT_OUTPUT = 6         # the output cannot be written (exists without --force, no permission, ...)
EXIT_DAMAGED = 7        # check found damage; export, query and convert with --strict skipped some
EXIT_INTERRUPTED = 130

EXIT_CODES_HELP = """\
exit codes:
  0  success
  1  other failure (e.g. an optional package such as pyarrow is missing)
  2  bad arguments, unknown column, or a query that SQLite rejects
  3  the file cannot be read (missing, not a .sdf file, damaged, unsupported encryption)
  4  password missing or wrong
  5  no such table
  6  the output cannot be written (exists and --force not given, no permission, ...)
  7  the file is damaged: check found problems, or export, query or convert
     with --strict had to skip rows or values (without --strict they warn and exit 0)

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
    print(f"sdfkit: {message}", file=sys.stderr)


def _read_password_file(path: str) -> str:
    try:
        if path == "-":
            text = sys.stdin.readline()
        else:
            with open(path, encoding="utf-8") as f:
                text = f.readline()
    except (OSError, UnicodeDecodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else type(exc).__name__
        raise CliError(EXIT_USAGE, f"cannot read password file {path}: {reason}") from None
    return text.rstrip("\r\n")


def resolve_password(args: argparse.Namespace, info: files.FileInfo) -> Optional[str]:
    """The password for an encrypted file from the first route that gives one, else None."""
    if not info.encrypted:
        return None
    if args.password_file:
        return _read_password_file(args.password_file) or None
    from_env = os.environ.get(PASSWORD_ENV)
    if from_env:
        return from_env
    if sys.stdin is not None and sys.stdin.isatty():
        return getpass.getpass(f"Password for {info.path}: ") or None
    return None


def _missing_password(path: str) -> CliError:
    return CliError(EXIT_PASSWORD,
                    f"{path} is encrypted: give its password with --password-file FILE "
                    f"or the {PASSWORD_ENV} environment variable")


def open_database(args: argparse.Namespace) -> Any:
    info = files.file_info(args.file)
    password = resolve_password(args, info)
    if info.encrypted and password is None:
        raise _missing_password(args.file)
    return files.open(args.file, password)


def resolve_table(db: Any, name: str, tables: Optional[List[str]] = None) -> str:
    """The stored table name for ``name``: exact match, else the one match ignoring case."""
    tables = tables if tables is not None else list(db.list_tables())
    if name in tables:
        return name
    folded = [t for t in tables if t.casefold() == name.casefold()]
    if len(folded) == 1:
        return folded[0]
    raise CliError(EXIT_NO_TABLE, f"no such table: {name}")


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
    known = not info.version.startswith("0x")
    mode = info.encryption
    if not info.encrypted:
        mode_text = "none"
    else:
        mode_text = mode.name if mode.name != "???" else f"unknown mode {int(mode)}"
    print(f"File:        {info.path}")
    print(f"Format:      {'SQL Server Compact ' + info.version if known else 'unknown (' + info.version + ')'}")
    print(f"Encryption:  {mode_text}")
    print(f"Pages:       {info.page_count} ({info.size} bytes)")
    password = resolve_password(args, info)
    if info.encrypted and password is None:
        print("Tables:      (encrypted: the password is needed to list tables and count rows;")
        print(f"             give it with --password-file FILE or {PASSWORD_ENV})")
        return EXIT_OK
    with files.open(args.file, password) as db:
        tables = list(db.list_tables())
        print(f"Tables:      {len(tables)}")
        if tables:
            counts = [str(db.count(t)) for t in tables]
            width = max(display_width(t) for t in tables)
            count_width = max(len(c) for c in counts)
            print()
            for table, count in zip(tables, counts):
                print(f"  {pad(table, width)}  {count.rjust(count_width)} rows")
    return EXIT_OK


def cmd_tables(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        for table in db.list_tables():
            print(table)
    return EXIT_OK


def cmd_schema(args: argparse.Namespace) -> int:
    with open_database(args) as db:
        all_tables = list(db.list_tables())
        tables = [resolve_table(db, args.table, all_tables)] if args.table else all_tables
        if args.sql:
            statements = [S.create_table_sql(plan) for plan in S.plan_tables(db, tables)]
            print("\n\n".join(statements))
            return EXIT_OK
        blocks = []
        for table in tables:
            schema = list(db.table_schema(table))
            lines = [f"{table} ({len(schema)} columns)"]
            types = [V.declared_type(c) for c in schema]
            name_width = max([display_width(c.name) for c in schema] + [6])
            type_width = max([len(t) for t in types] + [4])
            lines.append(f"  {'#':>3}  {'column'.ljust(name_width)}  {'type'.ljust(type_width)}  size")
            for c, type_text in zip(schema, types):
                lines.append(f"  {c.ordinal:>3}  {pad(c.name, name_width)}  {type_text.ljust(type_width)}"
                             f"  {c.declared_size:>4}")
            blocks.append("\n".join(lines))
        if blocks:
            print("\n\n".join(blocks))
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
    if args.format != "csv" and (args.null is not None or args.no_header):
        raise CliError(EXIT_USAGE, "--null and --no-header apply to --format csv only")
    to_stdout = args.output in (None, "-")
    with C.TrackedDatabase(open_database(args)) as db:
        tables = _pick_tables(db, args)
        if to_stdout and len(tables) != 1:
            raise CliError(EXIT_USAGE, "exporting several tables needs -o DIR (one file per table)")
        selections = [select_columns(db, t, args.columns) for t in tables]
        options = dict(limit=args.limit, header=not args.no_header,
                       null=args.null if args.null is not None else "")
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
        if not args.force:
            existing = [p for p in paths if os.path.exists(p)]
            if existing:
                raise CliError(EXIT_OUTPUT, f"{existing[0]} exists; use --force to overwrite")
        os.makedirs(args.output, exist_ok=True)
        total_rows = 0
        for table, columns, path in zip(tables, selections, paths):
            with progress_bar(args.quiet, lambda: _total(db, table, args.limit), table) as tick, \
                    open(path, "w", encoding="utf-8", newline="", errors=V.TEXT_ERRORS) as out:
                total_rows += E.export_table(db, table, columns, args.format, out,
                                             progress=tick, **options)
        if not args.quiet:
            _stderr(f"exported {len(tables)} table(s), {total_rows} row(s), to {args.output}")
        return _damage_warnings(args, db)


def _total(db: Any, table: str, limit: Optional[int]) -> int:
    count: int = db.count(table)
    return count if limit is None else min(count, limit)


def cmd_query(args: argparse.Namespace) -> int:
    with C.TrackedDatabase(open_database(args)) as db:
        try:
            names, rows, _ = S.run_query(db, args.sql)
            out = sys.stdout
            _use_replacing_errors(out)
            if args.format == "table":
                _print_table(names, list(rows), out)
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
            message = str(exc)
            if message.startswith("no such table:"):
                raise CliError(EXIT_NO_TABLE, message) from None
            raise CliError(EXIT_USAGE, f"query failed: {message}") from None
        return _damage_warnings(args, db)


def _print_table(names: Sequence[str], rows: List[Any], out: IO[str]) -> None:
    def cell(value: Any) -> str:
        if value is None:
            return "NULL"
        text = V.to_text(value) or ""
        return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")

    body = [[cell(v) for v in row] for row in rows]
    widths = [display_width(n) for n in names]
    for row in body:
        for i, text in enumerate(row):
            widths[i] = max(widths[i], display_width(text))
    out.write("  ".join(pad(n, w) for n, w in zip(names, widths)).rstrip() + "\n")
    out.write("  ".join("-" * w for w in widths) + "\n")
    for row, values in zip(body, rows):
        parts = [pad(t, w, right=isinstance(v, (int, float))) for t, v, w in zip(row, values, widths)]
        out.write("  ".join(parts).rstrip() + "\n")
    out.write(f"({len(rows)} row{'s' if len(rows) != 1 else ''})\n")


def display_width(text: str) -> int:
    """Terminal columns the text takes: East Asian wide characters take two, combining marks none."""
    width = 0
    for ch in text:
        if unicodedata.combining(ch):
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


def pad(text: str, width: int, right: bool = False) -> str:
    fill = " " * max(0, width - display_width(text))
    return fill + text if right else text + fill


def cmd_convert(args: argparse.Namespace) -> int:
    if os.path.exists(args.output) and not args.force:
        raise CliError(EXIT_OUTPUT, f"{args.output} exists; use --force to replace it")
    if args.format == "parquet":
        try:
            import pyarrow  # type: ignore[import]  # noqa: F401
        except ImportError:
            raise CliError(EXIT_FAILURE, "--format parquet needs pyarrow: pip install 'sdfkit[arrow]'") from None
    elif os.path.isdir(args.output):
        raise CliError(EXIT_OUTPUT, f"{args.output} is a directory")
    with C.TrackedDatabase(open_database(args)) as db:
        tables = list(db.list_tables())
        if args.format == "parquet":
            rows = _convert_parquet(args, db, tables)
        else:
            with progress_bar(args.quiet, lambda: sum(db.count(t) for t in tables), "converting") as tick:
                def on_table(plan: S.TablePlan) -> Optional[Callable[[int], None]]:
                    for old, new in plan.renamed:
                        _stderr(f"warning: table {plan.source}: {old!r} is named {new!r} in SQLite")
                    return tick

                try:
                    done = S.convert(db, args.output, tables, on_table=on_table)
                except sqlite3.Error as exc:
                    raise CliError(EXIT_OUTPUT, f"cannot write {args.output}: {exc}") from None
            rows = sum(count for _, count in done)
        if not args.quiet:
            _stderr(f"converted {len(tables)} table(s), {rows} row(s), into {args.output}")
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
    for problem in report.problems:
        out.write(f"{problem}\n")
    if report.ok:
        if not args.quiet:
            out.write(f"{args.file}: no damage found\n")
        return EXIT_OK
    n = len(report.problems)
    out.write(f"{args.file}: {n} problem{'s' if n != 1 else ''} found\n")
    return EXIT_DAMAGED


def _convert_parquet(args: argparse.Namespace, db: Any, tables: List[str]) -> int:
    from .frames import write_parquet

    paths = E.output_paths(args.output, tables, ".parquet")
    os.makedirs(args.output, exist_ok=True)
    rows = 0
    for table, path in zip(tables, paths):
        rows += write_parquet(db, table, path)
    return rows


# -- parser ----------------------------------------------------------------------------------

def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text}")
    return value


def _add_strict(p: argparse.ArgumentParser) -> None:
    p.add_argument("--strict", action="store_true",
                   help="exit 7 when rows or values of the file could not be read (default: warn, exit 0)")


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--password-file", metavar="FILE",
                        help="read the password of an encrypted file from FILE ('-': standard input)")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress bar or summary on stderr")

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
                           epilog=EXIT_CODES_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
        p.set_defaults(func=func)
        p.add_argument("file", metavar="FILE", help=".sdf file")
        return p

    add("info", "show format version, encryption, page count, tables and row counts", cmd_info)
    add("tables", "list the tables, one per line", cmd_tables)
    add("check", "read the whole file and list every damage found (exit 7 when there is any)", cmd_check)

    p = add("schema", "show the columns of every table, or of TABLE", cmd_schema)
    p.add_argument("table", metavar="TABLE", nargs="?")
    p.add_argument("--sql", action="store_true", help="print CREATE TABLE statements (SQLite dialect)")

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
    p.add_argument("--force", action="store_true", help="overwrite existing files")
    _add_strict(p)

    p = add("query", "run a read-only SQL query (SQLite dialect) over the tables", cmd_query)
    p.add_argument("sql", metavar="SQL", help='e.g. "SELECT * FROM Orders WHERE id > 10"')
    p.add_argument("-f", "--format", choices=("table", "csv", "jsonl"), default="table",
                   help="output format (default: table)")
    _add_strict(p)

    p = add("convert", "copy every table into a new SQLite database (or Parquet files)", cmd_convert)
    p.add_argument("output", metavar="OUT", help="SQLite file to create (a directory for --format parquet)")
    p.add_argument("-f", "--format", choices=("sqlite", "parquet"), default="sqlite",
                   help="sqlite (default) or parquet (needs pyarrow)")
    p.add_argument("--force", action="store_true", help="replace OUT when it exists")
    _add_strict(p)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help, --version or a usage error, already printed
        return exc.code if isinstance(exc.code, int) else EXIT_USAGE
    try:
        return args.func(args)
    except CliError as exc:
        _stderr(f"error: {exc.message}")
        return exc.code
    except _sdfkit.InvalidPasswordError:
        _stderr(f"error: wrong password for {args.file}")
        return EXIT_PASSWORD
    except _sdfkit.UnsupportedEncryptionModeError as exc:
        _stderr(f"error: {args.file}: {exc}")
        return EXIT_BAD_FILE
    except IndexError as exc:
        if str(exc).startswith("no such table"):
            _stderr(f"error: {exc}")
            return EXIT_NO_TABLE
        raise
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141
    except OSError as exc:
        where = f" {exc.filename}" if exc.filename is not None else ""
        _stderr(f"error: cannot write{where}: {exc.strerror or exc}")
        return EXIT_OUTPUT
    except (RuntimeError, ValueError) as exc:
        # The reader's messages: "file is password-protected, password required",
        # "password exceeds ...", and file problems that end with the path.
        message = str(exc)
        if message.startswith(("file is password-protected", "password")):
            _stderr(f"error: {args.file}: {message}")
            return EXIT_PASSWORD
        if args.file in message:
            _stderr(f"error: {message}")
        else:
            _stderr(f"error: cannot read {args.file}: {message}")
        return EXIT_BAD_FILE
    except ImportError as exc:
        _stderr(f"error: {exc}")
        return EXIT_FAILURE
    except KeyboardInterrupt:
        _stderr("interrupted")
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
