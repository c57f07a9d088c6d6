"""Pages, slot arrays and the file header.

Page layout (all numbers little-endian):

    offset  width  content
    0       4      key salt (used only by enciphered pages)
    4       4      bits 0-19 logical page id; byte 6 is the page type (its
                   low nibble holds lid bits 16-19 for lids past 65,535)
    8       4      write counter (engine files)
    16      1/4    owner: a one-byte object id, or (engine files with table
                   pages) the 20-bit lid of the owner's table page in u32@16
    20      4      bits 0-11 slot count
    24      ...    record area
    4092-4j 4      slot entry j: bits 0-11 offset (from byte 24), 12-23 size,
                   bit 24 free, bit 25 row start

A record is a 4-byte continuation link followed by the row body.
"""

from __future__ import annotations

import struct
from pathlib import Path
from typing import List, Optional, Union

PAGE_SIZE = 4096
RECORD_AREA = 24
SLOT_FREE = 1 << 24
SLOT_ROW_START = 1 << 25

DATA_PAGE = 0x40


def make_link(next_page: int, next_slot: int) -> int:
    """Continuation link in the plain-file form: page + 1022 in bits 12 up."""
    return ((next_page + 1022) << 12) | (next_slot & 0xFFF)


def make_logical_link(lid: int, next_slot: int) -> int:
    """Continuation link naming a logical page id (engine files with a page map)."""
    return (lid << 12) | (next_slot & 0xFFF)


class Page:
    """One 4096-byte page with a header and a growing record area."""

    def __init__(self, page_type: int = DATA_PAGE, owner: int = 0, lid: int = 0,
                 salt: bytes = b"\0\0\0\0", counter: int = 0) -> None:
        self.data = bytearray(PAGE_SIZE)
        self.free_offset = 0  # next free byte of the record area, from byte 24
        self.slot_count = 0
        self.data[0:4] = salt
        self._type = page_type & 0xFF
        self._lid = 0
        self.set_header(page_type=page_type, owner=owner, lid=lid, counter=counter)

    # -- header -----------------------------------------------------------
    def set_header(self, page_type: Optional[int] = None, owner: Optional[int] = None,
                   lid: Optional[int] = None, counter: Optional[int] = None) -> None:
        """Byte 6 is the type; a lid of 65,536 or more keeps its bits 16-19 in
        byte 6's low nibble under the type's high nibble, as the engine does.
        An owner up to 0xFF goes to byte 16 alone; a wider one (a table page's
        lid, possibly with high bits) fills the word at 16."""
        word = struct.unpack_from("<I", self.data, 4)[0]
        if page_type is not None:
            self._type = page_type & 0xFF
        if lid is None:
            lid = self._lid
        self._lid = lid & 0xFFFFF
        high = (lid >> 16) & 0xF
        type_byte = (self._type & 0xF0) | high if high else self._type
        word = (word & 0xFF000000) | (lid & 0xFFFF) | (type_byte << 16)
        struct.pack_into("<I", self.data, 4, word & 0xFFFFFFFF)
        if counter is not None:
            struct.pack_into("<I", self.data, 8, counter)
        if owner is not None:
            if owner > 0xFF:
                struct.pack_into("<I", self.data, 16, owner & 0xFFFFFFFF)
            else:
                self.data[16] = owner & 0xFF

    @property
    def page_type(self) -> int:
        """The type the page was made with (byte 6 may carry lid bits too)."""
        return self._type

    @property
    def lid(self) -> int:
        return self._lid

    # -- slots and records ----------------------------------------------------
    def room(self) -> int:
        """Bytes still free for one more record plus its slot entry."""
        slots_start = PAGE_SIZE - 4 * (self.slot_count + 1)
        return slots_start - (RECORD_AREA + self.free_offset)

    def add_record(self, body: bytes, link: int = 0, row_start: bool = True,
                   free: bool = False) -> int:
        """Appends a record (link + body) and its slot entry; returns the slot index."""
        size = 4 + len(body)
        if size > 0xFFF or size > self.room():
            raise ValueError("record does not fit on the page")
        offset = self.free_offset
        start = RECORD_AREA + offset
        struct.pack_into("<I", self.data, start, link & 0xFFFFFFFF)
        self.data[start + 4:start + size] = body
        self.free_offset += size
        flags = (SLOT_ROW_START if row_start else 0) | (SLOT_FREE if free else 0)
        return self.add_slot_entry(offset | (size << 12) | flags)

    def add_slot_entry(self, entry: int) -> int:
        """Appends a raw slot entry (for damaged or hand-made slots)."""
        j = self.slot_count
        struct.pack_into("<I", self.data, PAGE_SIZE - 4 - 4 * j, entry & 0xFFFFFFFF)
        self.slot_count += 1
        self._store_slot_count()
        return j

    def set_slot_entry(self, j: int, entry: int) -> None:
        struct.pack_into("<I", self.data, PAGE_SIZE - 4 - 4 * j, entry & 0xFFFFFFFF)

    def slot_entry(self, j: int) -> int:
        return struct.unpack_from("<I", self.data, PAGE_SIZE - 4 - 4 * j)[0]

    def set_link(self, j: int, link: int) -> None:
        """Rewrites the continuation link of the record in slot j."""
        offset = self.slot_entry(j) & 0xFFF
        struct.pack_into("<I", self.data, RECORD_AREA + offset, link & 0xFFFFFFFF)

    def set_slot_count(self, count: int) -> None:
        self.slot_count = count
        self._store_slot_count()

    def _store_slot_count(self) -> None:
        word = struct.unpack_from("<I", self.data, 20)[0]
        struct.pack_into("<I", self.data, 20, (word & ~0xFFF) | (self.slot_count & 0xFFF))

    def to_bytes(self) -> bytes:
        return bytes(self.data)


class SdfFile:
    """A whole file: page 0 (the file header) followed by the pages added."""

    # Page-0 header fields read by the reader.
    CHECK_BLOCK_OFFSET = 76
    CHECK_BLOCK_SIZE = 96
    VERSION_OFFSET = 16
    MODE_OFFSET = 184
    SALT_OFFSET = 188
    ROOT_OFFSET = 0x2C

    VERSION_40 = 0x003D0900
    VERSION_35 = 0x00357B9D

    def __init__(self, encryption_mode: int = 0, salt: bytes = b"\x11\x22\x33\x44",
                 version: int = VERSION_40) -> None:
        self.page0 = bytearray(PAGE_SIZE)
        struct.pack_into("<I", self.page0, self.VERSION_OFFSET, version)
        struct.pack_into("<I", self.page0, self.MODE_OFFSET, encryption_mode & 0xFFFFFFFF)
        self.page0[self.SALT_OFFSET:self.SALT_OFFSET + 4] = salt
        self.pages: List[Union[Page, bytes, bytearray]] = []

    @property
    def encryption_mode(self) -> int:
        return struct.unpack_from("<I", self.page0, self.MODE_OFFSET)[0]

    def add_page(self, page: Union[Page, bytes, bytearray]) -> int:
        """Adds a page after the ones already added; returns its page number."""
        self.pages.append(page)
        return len(self.pages)  # page 0 is the header

    def new_page(self, **kwargs) -> "tuple[int, Page]":
        page = Page(**kwargs)
        return self.add_page(page), page

    def page(self, number: int) -> Union[Page, bytes, bytearray]:
        if number == 0:
            return self.page0
        return self.pages[number - 1]

    def page_bytes(self) -> List[bytes]:
        out = [bytes(self.page0)]
        for p in self.pages:
            out.append(p.to_bytes() if isinstance(p, Page) else bytes(p))
        for b in out:
            assert len(b) == PAGE_SIZE
        return out

    def to_bytes(self) -> bytes:
        return b"".join(self.page_bytes())

    def write(self, path: Union[str, Path]) -> Path:
        path = Path(path)
        path.write_bytes(self.to_bytes())
        return path
