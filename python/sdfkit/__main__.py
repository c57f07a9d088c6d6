import sys

from sdfkit.cli import main

sys.exit(main())
