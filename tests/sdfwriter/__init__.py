"""Test-only writer of .sdf files.

Builds files page by page so that tests can put exactly the structures they
need on disk: the file header, pages with slot arrays and records, catalog
rows (tables, columns with defaults and identity, indexes, keys and
constraints), table pages, data rows, large values, the page map of engine
files and encryption.
It is not a database engine: it writes what it is told, including damaged
structures on purpose.
"""

from .pages import PAGE_SIZE, Page, SdfFile, make_link, make_logical_link
from .catalog import catalog_row, column_row, constraint_row, index_row, key_entries, table_row
from .database import Column, DatabaseBuilder, TableBuilder

__all__ = [
    "PAGE_SIZE", "Page", "SdfFile", "make_link", "make_logical_link",
    "catalog_row", "column_row", "constraint_row", "index_row", "key_entries", "table_row",
    "Column", "DatabaseBuilder", "TableBuilder",
]
