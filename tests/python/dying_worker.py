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


def run_all(folder: str) -> dict:
    """Runs ``dies_on_some`` on 24 inputs in two workers; what came of it, as JSON values."""
    tasks = [M.Task(f"in{i}.sdf", f"s{i}", folder, "sqlite") for i in range(24)]
    seen = []
    with M.Workers(2) as workers:
        start = workers.start_method
        outcomes = workers.run(dies_on_some, tasks, seen.append)
    return {"start": start, "paths": [o.path for o in outcomes], "seen": sorted(o.path for o in seen),
            "failed": {o.path: o.code for o in outcomes if o.failed},
            "rows": [o.rows for o in outcomes if not o.failed], "files": sorted(os.listdir(folder))}
