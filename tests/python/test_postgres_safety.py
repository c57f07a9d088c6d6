"""A PostgreSQL conversion never shows the target's password, and says what
PostgreSQL text cannot hold.

libpq quotes a URI it cannot parse whole in its message; the password in it
is found and taken out even where the URI is too malformed for a URL parser.
"""

import pytest

psycopg = pytest.importorskip("psycopg")

import sdfkit  # noqa: E402
from sdfkit import cli  # noqa: E402
from sdfkit import postgres as P  # noqa: E402

from pg_server import pg_server, pg_url  # noqa: E402,F401  (fixtures)

SECRET = "S3CRETPW"
ENCODED = "S3%43RETPW"  # percent-encoded, it reads as SECRET

MALFORMED = [
    f"postgresql://me:{SECRET}@[::1/shop",                     # IPv6 bracket left open
    f"postgresql://me:{ENCODED}@[::1/shop",
    f"postgresql://me@[::1/shop?password={SECRET}",
    f"postgresql://me@[::1/shop?sslmode=disable&password={ENCODED}",
    f"postgres://me:{SECRET}@[::1]x/shop",                      # no port after the host
    f"postgresql://me:{SECRET}%zz@localhost/shop",              # a bad percent escape
    f"postgresql://me@localhost/shop?password={SECRET}%zz",
    "postgresql://me:S3C@RETPW@[::1/shop",                      # characters a password should encode
    "postgresql://me:S3C/RETPW@[::1/shop",
    "postgresql://me:S3C?RETPW@[::1/shop",
    "postgresql://me:S3C#RETPW@[::1/shop",
    "postgresql://me:S3C#RETPW@localhost:x/shop",
]


def _shown(text):
    return "RETPW" in text  # any part of the password, however it is written


@pytest.mark.parametrize("url", MALFORMED)
def test_a_malformed_uri_never_shows_its_password(orders, capsys, no_password_sources, url):
    with sdfkit.open(orders) as db:
        with pytest.raises(psycopg.Error) as raised:
            P.convert(db, url, db.list_tables())
    assert not _shown(str(raised.value))
    code = cli.main(["convert", orders, url])
    out, err = capsys.readouterr()
    assert code == cli.EXIT_OUTPUT
    assert not _shown(out + err) and "***" in err


def test_text_postgresql_cannot_hold_is_reported_once_per_column(pg_url, tmp_path, monkeypatch):  # noqa: F811
    # Column s holds lone surrogates (a damaged file's) in two rows; column t a
    # real U+FFFD, which is text like any other. The scan gives U+FFFD for
    # both, so the rows from the first batch holding it on come from the row
    # walk, money exact.
    from decimal import Decimal

    from sdfkit import batches as B
    from sdfwriter.database import Column, DatabaseBuilder
    from sdfwriter.rows import Raw

    builder = DatabaseBuilder(engine=True)
    table = builder.add_table("S", [Column("id", "int"), Column("m", "money"), Column("s", "nvarchar", size=20),
                                    Column("t", "nvarchar", size=20)])
    table.add_row([1, Decimal("-922337203685477.5808"), "a", "b"])
    table.add_row([2, Decimal("922337203685477.5807"), Raw(b"x\x00\x00\xd8"), "\ufffd"])
    table.add_row([3, Decimal("123456789012345.6789"), Raw(b"\x00\xdcy\x00"), "c"])
    path = builder.write(tmp_path / "s.sdf")
    monkeypatch.setattr(B, "BATCH_ROWS", 1)
    warnings = []
    with sdfkit.open(str(path)) as db:
        P.convert(db, pg_url, ["S"], warn=warnings.append)
    assert [w for w in warnings if "U+FFFD" in w] == [
        "table S: column s: a lone surrogate, which PostgreSQL text cannot hold, is written as U+FFFD"]
    with psycopg.connect(pg_url) as conn:
        rows = conn.execute('SELECT m::text, s, t FROM "S" ORDER BY id').fetchall()
    assert rows == [("-922337203685477.5808", "a", "b"), ("922337203685477.5807", "x\ufffd", "\ufffd"),
                    ("123456789012345.6789", "\ufffdy", "c")]
