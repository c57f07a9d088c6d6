"""Command-line tool ``sdfkit``."""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

import _sdfkit


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="sdfkit", description="Read SQL Server Compact (.sdf) files.")
    sub = parser.add_subparsers(dest="command", required=True)
    info = sub.add_parser("info", help="show the file's encryption mode")
    info.add_argument("file")
    args = parser.parse_args(argv)
    try:
        mode = _sdfkit.SqlceDatabase.get_encryption_mode_from_file(args.file)
    except RuntimeError as exc:
        print(f"sdfkit: error: {exc}", file=sys.stderr)
        return 2
    print(f"encryption: {mode.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
