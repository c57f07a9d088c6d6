"""A whole database: catalog, tables with their rows, large-value pages and,
in engine files, the page map.

    db = DatabaseBuilder(engine=True, stale_copies=True)
    t = db.add_table("Orders", [Column("id", "int"), Column("name", "nvarchar", size=200)])
    t.add_row({"id": 1, "name": "x"})
    db.write(path)

Pages are laid out in the order they are created: page 0 is the file header,
then catalog, data and large-value pages as the calls create them. Every page
gets a logical id from 1027 up, in creation order. Rows (catalog rows too) go
on the last page of their owner; a row that does not fit there starts a new
page, and a row larger than a page is split into fragments over several pages
joined by continuation links (physical page + 1022 in plain files, the
logical id in engine files).

Engine files (engine=True) add after those pages: the stale copies, if
asked for (older versions of catalog and data pages with the same id, type and
owner and a higher write counter, which only a reader that follows the map
ignores), then the map pages (type 0x20; entry k of map page j names the
physical page of id 1027 + 1527*j + k; u32 at 4088 counts the used entries),
then the root page (type 0x10, id 1; map page numbers packed from byte 16,
their count at 4088), whose number goes to page 0 at 0x2C.
"""

from __future__ import annotations

import copy
import random
import struct
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

from . import catalog
from .pages import PAGE_SIZE, DATA_PAGE, RECORD_AREA, Page, SdfFile, make_link, make_logical_link

TYPE_CODES: Dict[str, int] = {
    "tinyint": 0, "smallint": 1, "int": 3, "bigint": 5, "nchar": 7, "nvarchar": 8, "ntext": 9,
    "binary": 10, "varbinary": 11, "image": 12, "datetime": 13, "uniqueidentifier": 14, "bit": 15,
    "real": 16, "float": 17, "money": 18, "numeric": 19,
}
TYPE_NAMES: Dict[int, str] = {code: name for name, code in TYPE_CODES.items()}
VAR_LENGTH_CODES = {8, 9, 11, 12}
BIT_CODE = 15
# Bytes a fixed column occupies in a row (a declared size of 0 means 1 for
# binary and 4 for nchar and unknown codes).
_FIXED_SIZES = {0: 1, 1: 2, 3: 4, 5: 8, 13: 8, 14: 16, 16: 4, 17: 8, 18: 8, 19: 19}
# Catalog size written when a column gives none.
_DEFAULT_SIZES = {0: 1, 1: 2, 3: 4, 5: 8, 13: 8, 14: 16, 15: 1, 16: 4, 17: 8, 18: 8, 19: 19}
# Storage type bytes (low half of SysObjectCedbInfo) as engine catalogs carry them.
_DB_TYPES = {0: 0x11, 1: 0x02, 3: 0x03, 5: 0x14, 7: 0x1F, 8: 0x1F, 9: 0x1F, 10: 0x41, 11: 0x41, 12: 0x41,
             13: 0x40, 14: 0x48, 15: 0x0B, 16: 0x04, 17: 0x05, 18: 0x06, 19: 0x83}

# Table page: the table's counters (identity: next, seed, increment, type
# minimum, type maximum as five i64 from 0x138; row count; index count).
TABLE_PAGE = 0x30
IDENTITY_OFFSET = 0x138
INDEX_COUNT_OFFSET = 0x134
CATALOG_RECORD_OFFSET = 0x130  # where the table's catalog row lies: catalog page lid << 12 | slot
ROW_COUNT_OFFSET = 0x184
_IDENTITY_RANGES = {3: (-2 ** 31, 2 ** 31 - 1), 5: (-2 ** 63, 2 ** 63 - 1)}
# Page 0: the database locale (a Windows LCID) and flags (4: case-sensitive).
LOCALE_OFFSET, FLAGS_OFFSET, CASE_SENSITIVE_FLAG = 0x28, 0x38, 4

CATALOG_OBJECT_ID = 3
FIRST_LID = 1027
MAP_ENTRIES = 1527
MAP_ROOT_PAGE, MAP_PAGE = 0x10, 0x20
LOB_DATA_PAGE, LOB_INDEX_PAGE = 0x30, 0x90
LOB_DATA_OFFSET = 16
COUNT_OFFSET = 4088
MAX_RECORD_BODY = 0xFFF - 4            # the slot's size field is 12 bits and includes the link
FRESH_PAGE_BODY = PAGE_SIZE - RECORD_AREA - 4 - 4  # one record and one slot entry on an empty page


class Column:
    """A column as the test declares it; add_table fills in ordinal, type_code,
    size and (engine tables) position.

    Extra knobs for damaged or unusual catalogs: catalog_ordinal (high half of
    SysObjectCedbInfo; default: the ordinal in plain files, 0 in engine files
    as the engine leaves it), object_ordinal (engine SysObjectOrdinal; default
    ordinal - 1), db_type, utf16_name (store the name as UTF-16 in engine rows).
    default: the DEFAULT expression as the DDL wrote it (engine files also get
    its engine-named DEFAULT constraint row). identity: an IDENTITY column
    (its counters go to the table page, see add_table).
    """

    def __init__(self, name: str, type: Union[str, int], size: int = 0, precision: int = 0, scale: int = 0,
                 nullable: bool = True, position: Optional[int] = None, *,
                 catalog_ordinal: Optional[int] = None, object_ordinal: Optional[int] = None,
                 db_type: Optional[int] = None, utf16_name: bool = False,
                 default: Optional[str] = None, identity: bool = False) -> None:
        self.name = name
        self.type = type
        if isinstance(type, str):
            if type not in TYPE_CODES:
                raise ValueError(f"unknown column type {type!r}")
            self.type_code = TYPE_CODES[type]
        else:
            self.type_code = int(type)
        self.size = size or _DEFAULT_SIZES.get(self.type_code, 0)
        self.precision = precision
        self.scale = scale
        self.nullable = nullable
        self.position = position
        self.ordinal = 0
        self.catalog_ordinal = catalog_ordinal
        self.object_ordinal = object_ordinal
        self.db_type = _DB_TYPES.get(self.type_code, 0) if db_type is None else db_type
        self.utf16_name = utf16_name
        self.default = default
        self.identity = identity

    @property
    def is_bit(self) -> bool:
        return self.type_code == BIT_CODE

    @property
    def is_var_length(self) -> bool:
        return self.type_code in VAR_LENGTH_CODES

    @property
    def fixed_size(self) -> int:
        """Bytes in the fixed area of a row (0 for bit and variable-length columns)."""
        if self.is_bit or self.is_var_length:
            return 0
        if self.type_code in _FIXED_SIZES:
            return _FIXED_SIZES[self.type_code]
        if self.type_code == 10:
            return self.size or 1
        return self.size or 4

    def __repr__(self) -> str:
        return f"Column({self.name!r}, {self.type!r}, ordinal={self.ordinal}, position={self.position})"


class TableBuilder:
    """One table: its catalog rows are written by add_table, its rows by add_row/add_raw_row."""

    def __init__(self, db: "DatabaseBuilder", name: str, columns: List[Column], object_id: int) -> None:
        self.db = db
        self.name = name
        self.columns = columns
        self.object_id = object_id
        self.engine = db.engine
        self.row_locations: List[Tuple[int, int]] = []  # (page, slot) of each row's first fragment
        self.catalog_row_at: Optional[Tuple[int, int]] = None  # (page, slot) of the table's catalog row
        # What build() writes on the table page (DatabaseBuilder(table_pages=
        # True)); None means: from the table itself.
        self.stored_row_count: Optional[int] = None       # default: the rows added
        self.identity_seed = 1
        self.identity_increment = 1
        self.identity_next: Optional[int] = None          # default: seed + increment * rows
        self.identity_range: Optional[Tuple[int, int]] = None  # default: the identity column type's range
        self.index_keys: Dict[str, List[str]] = {}         # index name -> its columns
        self.primary_key_index: Optional[str] = None

    @property
    def data_pages(self) -> List[int]:
        """Physical numbers of the table's (current) data pages, ascending."""
        return sorted(n for n, _ in self.db._owner_pages.get(self.object_id, []))

    def column(self, name: str) -> Column:
        for c in self.columns:
            if c.name == name:
                return c
        raise KeyError(name)

    def add_raw_row(self, body: bytes, fragment_sizes: Optional[Sequence[int]] = None) -> Tuple[int, int]:
        """Stores a whole row body; returns (page, slot) of its first fragment.
        fragment_sizes forces a split: the body lengths of the fragments, each
        after the first on a page of its own."""
        loc = self.db._place(self.object_id, bytes(body), fragment_sizes)
        self.row_locations.append(loc)
        return loc

    def add_row(self, values) -> Tuple[int, int]:
        from .rows import encode_row
        return self.add_raw_row(encode_row(self, values, self.db))

    # -- keys and indexes (engine catalog rows) -------------------------------------
    def key(self, columns: Sequence[str]) -> bytes:
        """Key entries naming these columns, in this order."""
        return catalog.key_entries([(self.column(c).ordinal - 1, self.column(c).type_code) for c in columns],
                                   self.db.case_sensitive)

    def add_index(self, name: str, columns: Sequence[str], unique: bool = False, *, positional: bool = False,
                  null_option: int = 0, key: Optional[bytes] = None) -> None:
        """An index row; key overrides the entries written (damaged keys)."""
        self.db.add_catalog_row(catalog.index_row(self.name, name, self.key(columns) if key is None else key,
                                                  unique=unique, positional=positional, null_option=null_option))
        self.index_keys[name] = list(columns)

    def add_primary_key(self, name: str, columns: Sequence[str]) -> None:
        """A PRIMARY KEY: its unique index and its constraint row, both named `name`."""
        self.add_index(name, columns, unique=True, positional=True, null_option=1)
        self.db.add_catalog_row(catalog.constraint_row(self.name, name, catalog.CON_PRIMARY_KEY, index=name))
        self.primary_key_index = name

    def add_unique(self, name: str, columns: Sequence[str]) -> None:
        """A UNIQUE constraint: its unique index and its constraint row."""
        self.add_index(name, columns, unique=True, positional=True)
        self.db.add_catalog_row(catalog.constraint_row(self.name, name, catalog.CON_UNIQUE, index=name))

    def add_foreign_key(self, name: str, columns: Sequence[str], ref_table: str, *,
                        ref_index: Optional[str] = None, on_delete: str = "NO ACTION",
                        on_update: str = "NO ACTION", key: Optional[bytes] = None,
                        actions: Optional[Tuple[int, int]] = None) -> None:
        """A FOREIGN KEY referencing the key of ref_index on ref_table (default:
        its primary key's index). actions overrides the stored action codes."""
        target = self.db.table(ref_table)
        ref_index = ref_index or target.primary_key_index
        codes = actions or (catalog.ACTIONS[on_delete], catalog.ACTIONS[on_update])
        self.db.add_catalog_row(catalog.constraint_row(
            self.name, name, catalog.CON_FOREIGN_KEY, index=name, target_index=ref_index, target_table=ref_table,
            key=self.key(columns) if key is None else key, on_delete=codes[0], on_update=codes[1]))

    @property
    def table_page(self) -> Optional[Page]:
        """The table's own page (DatabaseBuilder(table_pages=True)), else None."""
        return self.db._table_page_of.get(self.object_id)

    @property
    def table_page_number(self) -> Optional[int]:
        page = self.table_page
        return None if page is None else next(n for n, p in enumerate(self.db._pages, start=1) if p is page)

    def table_page_bytes(self) -> Dict[int, bytes]:
        """The table page's fields by offset, as build() writes them."""
        rows = len(self.row_locations) if self.stored_row_count is None else self.stored_row_count
        identity = next((c for c in self.columns if c.identity), None)
        out = {ROW_COUNT_OFFSET: struct.pack("<I", rows),
               INDEX_COUNT_OFFSET: struct.pack("<I", len(self.index_keys))}
        if self.catalog_row_at is not None:
            page, slot = self.catalog_row_at
            out[CATALOG_RECORD_OFFSET] = struct.pack("<I", (self.db.lid_of(page) << 12) | slot)
        if identity is not None or self.identity_range is not None:
            low, high = self.identity_range or _IDENTITY_RANGES.get(identity.type_code if identity else -1, (0, 0))
            nxt = self.identity_next
            if nxt is None:
                nxt = self.identity_seed + self.identity_increment * len(self.row_locations)
            out[IDENTITY_OFFSET] = struct.pack("<qqqqq", nxt, self.identity_seed, self.identity_increment, low, high)
        return out


class DatabaseBuilder:
    def __init__(self, engine: bool = False, *, stale_copies: bool = False, noise_seed: Optional[int] = None,
                 version: int = SdfFile.VERSION_40, table_pages: bool = False, owner_high_bits: int = 0,
                 root_count: Optional[int] = None, locale_id: int = 0, case_sensitive: bool = False) -> None:
        """engine: engine-style catalog rows and a page map. stale_copies (engine
        only): a stale copy of every catalog and data page. noise_seed (plain
        only): random bytes wherever a plain reader does not look.
        table_pages (engine only): the catalog and every table get a table page
        (type 0x30) whose lid is their id: data pages carry that lid in u32@16
        (with owner_high_bits in bits 20-31), table rows carry it as
        SysTablePageId, and the table page stores the table's counters (row
        count at 0x184, identity from 0x138, see TableBuilder).
        root_count: what the root's u32@4088 says (default: the number of map
        pages), which the root's list, not this word, decides. locale_id and
        case_sensitive go to page 0."""
        if stale_copies and not engine:
            raise ValueError("stale copies need a page map (engine=True)")
        if table_pages and not engine:
            raise ValueError("table pages need a page map (engine=True)")
        self.table_pages = table_pages
        self.owner_high_bits = owner_high_bits
        self.root_count = root_count
        self._used_lids: set = set()
        self._next_lid = FIRST_LID
        self.engine = engine
        self.stale_copies = stale_copies
        self.noise = random.Random(noise_seed) if noise_seed is not None and not engine else None
        self.version = version
        self.locale_id = locale_id
        self.case_sensitive = case_sensitive
        self.tables: List[TableBuilder] = []
        self.catalog_id = CATALOG_OBJECT_ID
        self._pages: List[Page] = []                      # physical page n is _pages[n - 1]
        self._owner_pages: Dict[int, List[Tuple[int, Page]]] = {}
        self._extra_stale: List[Tuple[int, Optional[Callable[[Page], None]]]] = []
        self._next_object_id = 5
        self._table_page_of: Dict[int, Page] = {}
        if table_pages:
            _, page = self.new_page(page_type=TABLE_PAGE)
            self.catalog_id = page.lid
            self._table_page_of[page.lid] = page

    # -- pages ------------------------------------------------------------------
    def new_page(self, page_type: int = DATA_PAGE, owner: int = 0, lid: Optional[int] = None) -> Tuple[int, Page]:
        """A new page with the next free logical id, or `lid`; returns (physical number, page)."""
        if lid is None:
            while self._next_lid in self._used_lids:
                self._next_lid += 1
            lid = self._next_lid
            self._next_lid += 1
        if lid in self._used_lids or not 0 < lid <= 0xFFFFF:
            raise ValueError(f"lid {lid} is taken or out of range")
        self._used_lids.add(lid)
        owner_word = owner | (self.owner_high_bits << 20) if owner > 0xFF else owner
        page = Page(page_type=page_type, owner=owner_word, lid=lid, counter=10 + len(self._pages))
        if self.noise is not None:
            page.data[8:12] = self.noise.randbytes(4)
        self._pages.append(page)
        number = len(self._pages)
        if page_type == DATA_PAGE:
            self._owner_pages.setdefault(owner, []).append((number, page))
        return number, page

    def skip_lids_to(self, lid: int) -> None:
        """Pages made from now on get lids from `lid` up (large files in small)."""
        self._next_lid = lid

    def page(self, number: int) -> Page:
        return self._pages[number - 1]

    def lid_of(self, number: int) -> int:
        return self._pages[number - 1].lid

    def link_to(self, number: int, slot: int) -> int:
        """Continuation link to (page, slot) in this file's form."""
        if self.engine:
            return make_logical_link(self.lid_of(number), slot)
        return make_link(number, slot)

    def add_lob_data_page(self, chunk: bytes) -> int:
        if len(chunk) > PAGE_SIZE - LOB_DATA_OFFSET:
            raise ValueError("chunk does not fit on a page")
        _, page = self.new_page(page_type=LOB_DATA_PAGE)
        page.data[LOB_DATA_OFFSET:LOB_DATA_OFFSET + len(chunk)] = chunk
        return page.lid

    def add_lob_index_page(self, ids: List[int]) -> int:
        if len(ids) > MAP_ENTRIES:
            raise ValueError("an index page holds at most 1527 ids")
        _, page = self.new_page(page_type=LOB_INDEX_PAGE)
        listed = list(ids) + ([0xFFFFF] if len(ids) < MAP_ENTRIES else [])
        _pack_ids(page.data, LOB_DATA_OFFSET, listed)
        struct.pack_into("<I", page.data, COUNT_OFFSET, len(ids))
        return page.lid

    # -- records ----------------------------------------------------------------
    def _place(self, owner: int, body: bytes, fragment_sizes: Optional[Sequence[int]] = None) -> Tuple[int, int]:
        pages = self._owner_pages.get(owner)
        last = pages[-1] if pages else None
        if fragment_sizes is None:
            size = len(body) + 4
            if last is not None and size <= 0xFFF and size <= last[1].room():
                return last[0], last[1].add_record(body)
            if len(body) <= min(MAX_RECORD_BODY, FRESH_PAGE_BODY):
                number, page = self.new_page(owner=owner)
                return number, page.add_record(body)
            fragment_sizes = self._split(len(body), last[1].room() - 4 if last is not None else 0)
        if sum(fragment_sizes) != len(body) or any(n <= 0 for n in fragment_sizes):
            raise ValueError("fragment sizes must be positive and add up to the body length")

        placed: List[Tuple[int, Page, int]] = []
        pos = 0
        for i, n in enumerate(fragment_sizes):
            piece = body[pos:pos + n]
            pos += n
            if i == 0 and last is not None and n + 4 <= min(0xFFF, last[1].room()):
                number, page = last
            else:
                number, page = self.new_page(owner=owner)
            placed.append((number, page, page.add_record(piece, row_start=(i == 0))))
        for (_, page, slot), (number, _, next_slot) in zip(placed, placed[1:]):
            page.set_link(slot, self.link_to(number, next_slot))
        return placed[0][0], placed[0][2]

    @staticmethod
    def _split(length: int, first_room: int) -> List[int]:
        limit = min(MAX_RECORD_BODY, FRESH_PAGE_BODY)
        sizes = []
        if first_room >= 16:
            sizes.append(min(first_room, MAX_RECORD_BODY, length))
        while sum(sizes) < length:
            sizes.append(min(limit, length - sum(sizes)))
        return sizes

    def add_catalog_row(self, body: bytes, fragment_sizes: Optional[Sequence[int]] = None) -> Tuple[int, int]:
        """Stores a raw catalog row (index rows, damaged rows, ...)."""
        return self._place(self.catalog_id, bytes(body), fragment_sizes)

    # -- tables -----------------------------------------------------------------
    def add_table(self, name: str, columns: List[Column], object_id: Optional[int] = None, *,
                  table_page_id: Optional[int] = None, utf16_name: bool = False,
                  table_page_lid: Optional[int] = None, header: Optional[int] = None) -> TableBuilder:
        """Writes the table's catalog rows (the table row, then one row per
        column in list order, then a DEFAULT constraint row per column default
        in engine files). table_page_id defaults to 0x400 | object_id.
        With table pages, the table's page is made here (with lid
        table_page_lid, or the next free one) and its lid is the table's id
        (and, unless table_page_id says otherwise, its SysTablePageId).
        header: the table row's header, to make a damaged one."""
        used = {t.object_id for t in self.tables}
        if self.table_pages:
            _, page = self.new_page(page_type=TABLE_PAGE, lid=table_page_lid)
            object_id = page.lid
            self._table_page_of[object_id] = page
            if table_page_id is None:
                table_page_id = object_id
        elif object_id is None:
            while self._next_object_id in used or self._next_object_id == self.catalog_id:
                self._next_object_id += 1
            object_id = self._next_object_id
            self._next_object_id += 1
        if not self.table_pages and not 0 <= object_id <= 0xFF:
            raise ValueError("object ids are one byte")
        for i, col in enumerate(columns, start=1):
            col.ordinal = i
        if self.engine:
            _assign_positions(columns)
        table = TableBuilder(self, name, list(columns), object_id)
        self.tables.append(table)

        page_id = (0x400 | object_id) if table_page_id is None else table_page_id
        table.catalog_row_at = self.add_catalog_row(catalog.table_row(
            name, page_id, engine=self.engine, utf16_name=utf16_name, noise=self.noise, header=header))
        for col in columns:
            if self.engine:
                cat_ordinal = 0 if col.catalog_ordinal is None else col.catalog_ordinal
                obj_ordinal = col.ordinal - 1 if col.object_ordinal is None else col.object_ordinal
            else:
                cat_ordinal = col.ordinal if col.catalog_ordinal is None else col.catalog_ordinal
                obj_ordinal = None
            row = catalog.column_row(
                name, col.name, type_code=col.type_code, size=col.size, precision=col.precision,
                scale=col.scale, catalog_ordinal=cat_ordinal, db_type=col.db_type, object_ordinal=obj_ordinal,
                position=col.position if self.engine else None, nullable=col.nullable,
                fixed=not (col.is_var_length or col.is_bit), engine=self.engine,
                utf16_owner=utf16_name, utf16_name=col.utf16_name, noise=self.noise,
                default=col.default, identity=col.identity and self.engine)
            self.add_catalog_row(row)
        if self.engine:
            for col in columns:
                if col.default is not None:
                    self.add_catalog_row(catalog.constraint_row(
                        name, f"DF__{name}__{0x1F + col.ordinal:016X}", catalog.CON_DEFAULT))
        return table

    def table(self, name: str) -> TableBuilder:
        for t in self.tables:
            if t.name == name:
                return t
        raise KeyError(name)

    # -- stale copies -------------------------------------------------------------
    def add_stale_copy(self, number: int, edit: Optional[Callable[[Page], None]] = None) -> None:
        """An extra stale copy of page `number` (engine files), written after the
        current pages; edit may change the copy (drop or add records, ...)."""
        if not self.engine:
            raise ValueError("stale copies need a page map (engine=True)")
        self._extra_stale.append((number, edit))

    # -- output -------------------------------------------------------------------
    def build(self) -> SdfFile:
        f = SdfFile(version=self.version)
        struct.pack_into("<I", f.page0, LOCALE_OFFSET, self.locale_id)
        struct.pack_into("<I", f.page0, FLAGS_OFFSET, CASE_SENSITIVE_FLAG if self.case_sensitive else 0)
        if self.noise is not None:
            f.page0[SdfFile.ROOT_OFFSET:SdfFile.ROOT_OFFSET + 4] = self.noise.randbytes(4)
        for table in self.tables:
            page = self._table_page_of.get(table.object_id)
            if page is not None:
                for offset, value in table.table_page_bytes().items():
                    page.data[offset:offset + len(value)] = value
        for page in self._pages:
            f.add_page(page)
        if not self.engine:
            return f

        stale = [(n, None) for n, p in enumerate(self._pages, start=1)
                 if p.page_type == DATA_PAGE] if self.stale_copies else []
        for number, edit in stale + self._extra_stale:
            old = copy.deepcopy(self._pages[number - 1])
            old.set_header(counter=1000 + number)  # the counter says nothing about which copy is current
            if edit is not None:
                edit(old)
            f.add_page(old)

        lids = [(p.lid, n) for n, p in enumerate(self._pages, start=1)]
        top = max((lid for lid, _ in lids), default=FIRST_LID - 1)
        map_count = max(1, (top - FIRST_LID) // MAP_ENTRIES + 1)
        map_numbers = []
        for j in range(map_count):
            entries = [0] * MAP_ENTRIES
            for lid, n in lids:
                k = lid - FIRST_LID - MAP_ENTRIES * j
                if 0 <= k < MAP_ENTRIES:
                    entries[k] = n
            page = Page(page_type=MAP_PAGE, lid=2 + j, counter=5)
            _pack_ids(page.data, LOB_DATA_OFFSET, entries)
            struct.pack_into("<I", page.data, COUNT_OFFSET, sum(1 for e in entries if e))
            map_numbers.append(f.add_page(page))
        root = Page(page_type=MAP_ROOT_PAGE, lid=1, counter=6)
        _pack_ids(root.data, LOB_DATA_OFFSET, map_numbers)
        struct.pack_into("<I", root.data, COUNT_OFFSET,
                         len(map_numbers) if self.root_count is None else self.root_count)
        root_number = f.add_page(root)
        struct.pack_into("<I", f.page0, SdfFile.ROOT_OFFSET, root_number)
        return f

    def write(self, path: Union[str, Path], password: Optional[str] = None, mode: int = 3,
              utf16_password: bool = False) -> Path:
        path = Path(path)
        plain = self.build().to_bytes()
        if password is None:
            path.write_bytes(plain)
        else:
            from .crypto import encrypt_file
            path.write_bytes(encrypt_file(plain, password, mode, utf16_password=utf16_password))
        return path


def _pack_ids(data: bytearray, offset: int, ids: Sequence[int]) -> None:
    """Packed 20-bit id list: three ids per u64 word, at bits 0, 20 and 40."""
    for w in range(0, len(ids), 3):
        word = 0
        for k, value in enumerate(ids[w:w + 3]):
            word |= (value & 0xFFFFF) << (20 * k)
        struct.pack_into("<Q", data, offset + 8 * (w // 3), word)


def _assign_positions(columns: List[Column]) -> None:
    """Places columns the test left without a position, class by class in
    ordinal order, after the places the test gave explicitly."""
    fixed_end = max((c.position + c.fixed_size for c in columns
                     if c.position is not None and not (c.is_bit or c.is_var_length)), default=0)
    var_next = max((c.position + 1 for c in columns if c.position is not None and c.is_var_length), default=0)
    bit_next = max((c.position + 1 for c in columns if c.position is not None and c.is_bit), default=0)
    for c in columns:
        if c.position is not None:
            continue
        if c.is_bit:
            c.position, bit_next = bit_next, bit_next + 1
        elif c.is_var_length:
            c.position, var_next = var_next, var_next + 1
        else:
            c.position, fixed_end = fixed_end, fixed_end + c.fixed_size
