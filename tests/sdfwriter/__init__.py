"""Test-only writer of .sdf files.

Builds files page by page so that tests can put exactly the structures they
need on disk: the file header, pages with slot arrays and records, catalog
rows, data rows, large values and encryption. It is not a database engine:
it writes what it is told, including damaged structures on purpose.
"""

from .pages import PAGE_SIZE, Page, SdfFile

__all__ = ["PAGE_SIZE", "Page", "SdfFile"]
