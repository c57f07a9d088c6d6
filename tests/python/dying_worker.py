"""A task for convert's worker processes that kills its own worker on some
inputs, as the out-of-memory killer or a crash would. Its own small module:
each new worker imports it, and a test module would bring pytest along."""

import os
import signal

from sdfkit import convert_many as M
from sdfkit import outputs as O

DYING = ("s3", "s17")


def dies_on_some(task: M.Task) -> M.Outcome:
    with O.output_path(M.output_paths(task)[0], force=task.force) as temporary:
        if task.stem in DYING:
            with open(temporary + "-journal", "w"):
                os.kill(os.getpid(), signal.SIGKILL)
    return M.Outcome(task.path, rows=1)
