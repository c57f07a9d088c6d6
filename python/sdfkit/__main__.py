import sys

from sdfkit.cli import main

# Guarded: the worker processes of `convert --jobs` import this module again.
if __name__ == "__main__":
    sys.exit(main())
