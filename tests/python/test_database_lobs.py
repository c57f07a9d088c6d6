"""Large values (ntext, image) through LazyLob: the inline, direct-chain and
indexed forms, chunked reads, comparison, repr, and lifetime."""

import gc

import pytest

import _sdfkit
from facade_helpers import single_table_db
from sdfwriter.database import Column
from sdfwriter.rows import Raw, Text

CHUNK = 4080
# Lengths in bytes of each stored form: inline (<= 248), a direct chain of
# pages (<= 379440), a chain listed on an index page (above).
FORMS = {"inline": 248, "direct": 249, "direct-multi": 3 * CHUNK + 7, "indexed": 379440 + 1}


def _binary(n):
    return bytes((i * 7 + n) % 256 for i in range(n))


def _text(n_chars):
    return "".join(chr(0x410 + i % 64) for i in range(n_chars))   # Cyrillic: stored as UTF-16


@pytest.fixture(scope="module")
def lob_db(tmp_path_factory):
    rows = []
    for i, (form, size) in enumerate(FORMS.items()):
        rows.append([i, _text(size // 2), _binary(size)])
    rows.append([len(rows), Text("abc", one_byte=False), b""])          # 3 characters, empty image
    rows.append([len(rows), "caf\xe9", None])                          # one byte per character
    db = single_table_db([Column("id", "int"), Column("doc", "ntext"), Column("pic", "image")], rows)
    path = db.write(tmp_path_factory.mktemp("lob") / "lob.sdf")
    sdf = _sdfkit.SqlceDatabase(str(path))
    yield sdf, sdf.read_table("T")
    sdf.close()


@pytest.mark.parametrize("form", list(FORMS))
def test_forms_read_whole_and_in_chunks(lob_db, form):
    _, rows = lob_db
    i = list(FORMS).index(form)
    size = FORMS[form]
    doc, pic = rows[i]["doc"], rows[i]["pic"]
    assert isinstance(doc, _sdfkit.LazyLob) and isinstance(pic, _sdfkit.LazyLob)

    assert pic.read() == _binary(size)
    assert doc.read() == _text(size // 2)
    pic_chunks = pic.read_chunks()
    assert b"".join(pic_chunks) == _binary(size)
    assert all(type(c) is bytes for c in pic_chunks)
    # Text chunks are the stored bytes, not decoded.
    assert b"".join(doc.read_chunks()) == _text(size // 2).encode("utf-16-le")
    expected_chunks = 1 if size <= 248 else -(-size // CHUNK)
    assert len(pic_chunks) == expected_chunks
    if size > 248:
        assert [len(c) for c in pic_chunks[:-1]] == [CHUNK] * (expected_chunks - 1)

    assert repr(pic) == f"<LazyLob binary length={size}>"
    assert repr(doc) == f"<LazyLob text length={size // 2 * 2}>"


def test_short_text_and_empty_image(lob_db):
    _, rows = lob_db
    doc, pic = rows[len(FORMS)]["doc"], rows[len(FORMS)]["pic"]
    assert repr(doc) == "<LazyLob text length=6>"
    assert doc.read() == "abc"
    assert b"".join(doc.read_chunks()) == "abc".encode("utf-16-le")
    assert pic.read() == b"" and pic.read_chunks() == []
    assert repr(pic) == "<LazyLob binary length=0>"
    one_byte = rows[len(FORMS) + 1]["doc"]
    assert one_byte.read() == "caf\xe9" and one_byte.read_chunks() == [b"caf\xe9"]
    assert rows[len(FORMS) + 1]["pic"] is None


def test_equality(lob_db):
    _, rows = lob_db
    doc, pic = rows[0]["doc"], rows[0]["pic"]
    assert doc == _text(124) and not doc == _text(124).encode("utf-16-le")
    assert pic == _binary(248) and not pic == _binary(248).decode("latin-1")
    assert doc != "other" and pic != b"other"
    assert (pic == bytearray(_binary(248))) is False    # bytearray is neither bytes nor str

    class Sub(str):
        pass
    assert doc == Sub(_text(124))
    # Two LazyLob values compare by content.
    again = lob_db[0].read_table("T")[0]
    assert doc == again["doc"] and pic == again["pic"] and doc != pic
    assert rows[1]["pic"] != pic
    # Anything else falls back to identity.
    assert (doc == 5) is False and (doc != 5) is True
    assert doc.__eq__(5) is NotImplemented
    assert doc.__eq__(bytearray(b"x")) is NotImplemented
    with pytest.raises(TypeError):
        hash(doc)
    with pytest.raises(TypeError):
        {pic}


def test_lazy_lob_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        _sdfkit.LazyLob()


def _chained_lob_db(tmp_path):
    big = _binary(10000)
    db = single_table_db([Column("id", "int"), Column("Doc", "image")], [[1, big]])
    return str(db.write(tmp_path / "keep.sdf")), big


def test_lazy_lob_keeps_its_database_alive(tmp_path):
    path, big = _chained_lob_db(tmp_path)
    lob = _sdfkit.SqlceDatabase(path).read_table("T")[0]["Doc"]
    gc.collect()
    assert lob.read() == big
    assert b"".join(lob.read_chunks()) == big

    db = _sdfkit.SqlceDatabase(path)
    lob = db.read_table("T")[0]["Doc"]
    del db
    gc.collect()
    assert lob.read() == big


def test_iterator_keeps_its_database_alive(tmp_path):
    path, big = _chained_lob_db(tmp_path)
    db = _sdfkit.SqlceDatabase(path)
    it = db.iterate_table("T")
    del db
    gc.collect()
    row = next(it)
    assert row["id"] == 1 and row["Doc"].read() == big
    with pytest.raises(StopIteration):
        next(it)


def test_raw_pointer_shorter_than_its_header_is_empty(tmp_path):
    db = single_table_db([Column("doc", "ntext"), Column("pic", "image")], [[Raw(b"\x05\0\0"), Raw(b"")]])
    with _sdfkit.SqlceDatabase(str(db.write(tmp_path / "short.sdf"))) as sdf:
        [row] = sdf.read_table("T")
        assert row["doc"].read() == "" and row["pic"].read() == b""
        assert repr(row["doc"]) == "<LazyLob text length=0>"
