"""The jobs `redact`, `screen` and `verify`: plan the blocks, run one task
per block on the cluster, and put the results together on the client.

Everything in a summary comes from the results the client gathered, never
from the files the tasks left, so a task that ran twice counts once.
"""
import fcntl
import json
import math
import os
import queue
import re
import shutil
import socket
import time
import uuid
from concurrent.futures import CancelledError

from . import blocks as _blocks
from . import tasks
from .cluster import check_workers, connect
from .errors import BadRecordError, JobError
from .progress import Progress

SUMMARY = "_summary.json"
REJECTED = "_rejected.jsonl"
RISK_LEVELS = tasks.RISK_LEVELS

# Blocks are sized so that each worker gets several: a worker that finishes
# early takes another, and the progress bar moves.
BLOCKS_PER_WORKER = 4
MIN_BLOCKSIZE = 1 << 20
MAX_BLOCKSIZE = 128 << 20

# The lock a job holds on its output directory while it runs.
LOCK = ".veltar-job.lock"
# Names a job writes into its output directory; --overwrite replaces these.
_OURS = re.compile(r"part-\d{5,}\.(jsonl|csv|txt|parquet)|_summary\.json|_rejected(-\d{5,})?\.jsonl"
                   r"|\..*\.tmp|\.job-[0-9a-f]+\.lease")
# What a job leaves only while it runs: found in a directory whose lock no
# one holds, a killed job left it.
_LEFT = re.compile(r"\..*\.tmp|\.job-[0-9a-f]+\.lease")


def redact(inputs, out, *, field="text", skip_bad=False, overwrite=False, blocksize=None,
           workers=None, scheduler=None, client=None, progress=None):
    """Redacts the PII out of the text field of every record of `inputs` with
    `TamoPiiScanner.redact` and writes `out/part-NNNNN.<format>` in input
    order and then `out/_summary.json`. Returns the summary."""
    return _write_job("redact", tasks.redact_block, (field,), inputs, out, field=field,
                      skip_bad=skip_bad, overwrite=overwrite, blocksize=blocksize,
                      workers=workers, scheduler=scheduler, client=client, progress=progress)


def screen(inputs, out, *, field="text", min_risk="medium", skip_bad=False, overwrite=False,
           blocksize=None, workers=None, scheduler=None, client=None, progress=None):
    """Checks every record of `inputs` with `TamoFirewall.check` and writes
    those at `min_risk` or above, with their verdict, file and line, to
    `out/part-NNNNN.jsonl`, then `out/_summary.json`. Returns the summary."""
    if min_risk not in RISK_LEVELS:
        raise JobError(f"unknown risk level {min_risk!r} (expected one of {', '.join(RISK_LEVELS)})")
    return _write_job("screen", tasks.screen_block, (field, min_risk), inputs, out, field=field,
                      min_risk=min_risk, skip_bad=skip_bad, overwrite=overwrite,
                      blocksize=blocksize, workers=workers, scheduler=scheduler, client=client,
                      progress=progress)


def verify(inputs, *, blocksize=None, workers=None, scheduler=None, client=None, progress=None):
    """Verifies the audit logs `inputs`, JSON Lines of the dicts that
    `TamoHashChain.record` returns, as one chain in file order then line
    order. Returns exactly what `TamoHashChain().verify_chain` returns for
    all their (hash, previous_hash) pairs."""
    paths = _inputs(inputs, "jsonl")
    with connect(client, scheduler, workers) as (dask_client, _):
        count = check_workers(dask_client, [path for path, _ in paths], None)
        blocks = _plan(dask_client, paths, "jsonl", blocksize, count)
        results = _run_blocks(dask_client, "verify", tasks.verify_block, blocks, (),
                              Progress("verify", sum(b.size for b in blocks), len(blocks),
                                       progress))
    return join_chain(results)


def join_chain(results):
    """The verdict over consecutive blocks, from each block's own verdict and
    the link from its first record to the last record before it."""
    offset = 0
    last = None
    for result in results:
        if not result["records"]:
            continue
        found = result["first"][1]
        if last is not None and found != last:
            return {"valid": False, "broken_at": offset, "expected": last, "found": found}
        inside = result["result"]
        if not inside["valid"]:
            return {"valid": False, "broken_at": offset + inside["broken_at"],
                    "expected": inside["expected"], "found": inside["found"]}
        last = result["last"]
        offset += result["records"]
    return {"valid": True, "length": offset}


def _inputs(inputs, fmt=None):
    """(absolute path, name as given) of each input; fails on the first
    input that is missing, unreadable, not a file, of an unknown format or
    the same file as an earlier input (under any spelling of its path)."""
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    found = []
    seen = {}
    for name in inputs:
        name = os.fspath(name)
        path = os.path.abspath(name)
        if os.path.isdir(path):
            raise JobError(f"{name}: is a directory, not a file")
        if not os.path.isfile(path):
            raise JobError(f"{name}: no such file")
        if not os.access(path, os.R_OK):
            raise JobError(f"{name}: not readable")
        if fmt is None:
            _blocks.input_format(name)
        status = os.stat(path)
        identity = (status.st_dev, status.st_ino)
        if identity in seen:
            raise JobError(f"{name}: the same file as the input {seen[identity]}; "
                           "each file may be given once")
        seen[identity] = name
        found.append((path, name))
    if not found:
        raise JobError("no input files")
    return found


def _plan(client, paths, fmt, blocksize, workers, field=None, distinct_columns=False):
    """The blocks of the inputs, planned from their sizes (for Parquet, from
    their footers, which name `field` once), with the line feeds before
    each counted on the workers."""
    if blocksize is None:
        total = sum(os.path.getsize(path) for path, _ in paths)
        blocksize = math.ceil(total / (workers * BLOCKS_PER_WORKER))
        blocksize = min(max(blocksize, MIN_BLOCKSIZE), MAX_BLOCKSIZE)
    elif blocksize < 1:
        raise JobError(f"the block size must be at least 1 byte, not {blocksize}")
    blocks = []
    for path, name in paths:
        blocks += _blocks.plan_file(path, name, fmt or _blocks.input_format(name), blocksize,
                                    len(blocks), field, distinct_columns)
    counted = _blocks.needs_count(blocks)
    counts = _run_blocks(client, "count", tasks.count_block, counted, ()) if counted else []
    return _blocks.with_newlines(blocks, {block.index: count["newlines"]
                                          for block, count in zip(counted, counts)})


class _Output:
    """The output directory of a job, which the job holds alone.

    The job holds an exclusive lock (flock) on LOCK in the directory from
    start to end; the kernel drops it when the process ends, however it
    ends, so a lease and temporary files found in a directory whose lock
    nobody holds were left by a killed job, and are removed. Tasks write
    their parts into the job's lease directory; the previous output stays
    in place until every part is there, and is then replaced: its summary
    first, so that a directory caught in between reads as unfinished."""

    def __init__(self, out, overwrite, inputs=()):
        self.name = os.fspath(out)
        self.dir = os.path.abspath(self.name)
        self.created = False
        self.lock = None
        if os.path.lexists(self.dir) and not os.path.isdir(self.dir):
            raise JobError(f"{self.name}: exists and is not a directory")
        os.makedirs(os.path.dirname(self.dir), exist_ok=True)
        try:
            os.mkdir(self.dir)
            self.created = True
        except FileExistsError:
            if not os.path.isdir(self.dir):
                raise JobError(f"{self.name}: exists and is not a directory") from None
        try:
            self.lock = _lock(self.dir, self.name)
            entries = []
            for entry in os.listdir(self.dir):
                if _LEFT.fullmatch(entry):
                    _remove_entry(self.path(entry))
                elif entry != LOCK:
                    entries.append(entry)
            if entries and not overwrite:
                raise JobError(f"{self.name}: output directory is not empty "
                               "(--overwrite replaces a previous job's output)")
            here = os.path.realpath(self.dir)
            for path, name in inputs:
                real = os.path.realpath(path)
                if os.path.dirname(real) == here and _OURS.fullmatch(os.path.basename(real)):
                    raise JobError(f"{name}: is a file this job would replace in its output "
                                   f"directory {self.name}; write the output elsewhere")
            # The lease is a directory: tasks write their parts inside it,
            # and only while it exists. Giving it up renames it away first,
            # so no task can write there after the job has let it go.
            self.lease = self.path(f".job-{uuid.uuid4().hex}.lease")
            os.mkdir(self.lease)
        except BaseException:
            self._unlock()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def staged(self, name):
        return os.path.join(self.lease, name)

    def merge_rejected(self, count):
        """Joins the per-part rejected records into one file, in input order."""
        with open(self.staged(REJECTED), "wb") as merged:
            for index in range(count):
                with open(self.staged(tasks.rejected_name(index)), "rb") as part:
                    shutil.copyfileobj(part, merged)
                os.remove(self.staged(tasks.rejected_name(index)))

    def commit(self, names, summary):
        """Replaces the previous output by the staged files `names`, then
        writes the summary and lets the directory go."""
        staged = self._take_lease()
        if staged is None:
            raise JobError(f"{self.name}: the job's lease was removed while it ran")
        for entry in sorted(os.listdir(self.dir), key=lambda entry: entry != SUMMARY):
            if _OURS.fullmatch(entry) and entry != os.path.basename(staged):
                _remove_entry(self.path(entry))
        for name in names:
            os.replace(os.path.join(staged, name), self.path(name))
        temporary = self.path(f".{SUMMARY}.{uuid.uuid4().hex}.tmp")
        with open(temporary, "wb") as f:
            f.write(summary)
        os.replace(temporary, self.path(SUMMARY))
        shutil.rmtree(staged, ignore_errors=True)
        self._unlock()

    def _take_lease(self):
        """Renames the lease away, which ends every task's writing at once;
        returns where it went, or None when it was gone already."""
        away = self.path(f".{os.path.basename(self.lease)}.{uuid.uuid4().hex}.tmp")
        try:
            os.rename(self.lease, away)
        except FileNotFoundError:
            return None
        return away

    def remove(self):
        """Removes everything the job wrote, and the directory if the job
        made it; a previous output is left as it was."""
        away = self._take_lease()
        if away is not None:
            shutil.rmtree(away, ignore_errors=True)
        self._unlock()
        if self.created:
            try:
                os.rmdir(self.dir)
            except OSError:
                pass

    def _unlock(self):
        if self.lock is not None:
            # Removed while still held: a job that opens the file from now
            # on finds a new one (see _lock).
            try:
                os.remove(self.path(LOCK))
            except FileNotFoundError:
                pass
            os.close(self.lock)
            self.lock = None


def _lock(directory, name):
    """An open descriptor of directory/LOCK, locked for this job alone."""
    path = os.path.join(directory, LOCK)
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise JobError(f"{name}: another job is using this output directory (it holds "
                           f"the lock on {LOCK}); wait for it to end") from None
        # The job that held the lock before may have removed the file
        # between our opening and our locking it: the lock must be on the
        # file that the name shows.
        try:
            current = os.stat(path)
        except FileNotFoundError:
            current = None
        mine = os.fstat(fd)
        if current is not None and (current.st_dev, current.st_ino) == (mine.st_dev, mine.st_ino):
            os.ftruncate(fd, 0)
            os.write(fd, f"{socket.gethostname()} {os.getpid()}\n".encode())
            return fd
        os.close(fd)


def _remove_entry(path):
    """Removes a file, or a directory left by an earlier job's lease."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    except FileNotFoundError:
        pass


def _write_job(job, function, arguments, inputs, out, *, field, skip_bad, overwrite, blocksize,
               workers, scheduler, client, progress, min_risk=None):
    paths = _inputs(inputs)
    output = _Output(out, overwrite, paths)
    try:
        with connect(client, scheduler, workers) as (dask_client, startup):
            started = time.monotonic()
            count = check_workers(dask_client, [path for path, _ in paths], output.dir)
            blocks = _plan(dask_client, paths, None, blocksize, count, field,
                           distinct_columns=job == "screen")
            bar = Progress(job, sum(b.size for b in blocks), len(blocks), progress)
            results = _run_blocks(dask_client, job, function, blocks,
                                  arguments + (output.lease, output.lease, skip_bad), bar)
        if any(result.get("abandoned") for result in results):
            raise JobError(f"{output.name}: the job's lease was removed while it ran")
        names = [tasks.part_name(block.index, block.fmt if job == "redact" else "jsonl")
                 for block in blocks]
        if skip_bad:
            output.merge_rejected(len(blocks))
            names.append(REJECTED)
        summary = _summary(job, paths, field, min_risk, results, count)
        summary["seconds"] = round(time.monotonic() - started, 3)
        summary["startup_seconds"] = round(startup, 3)
        output.commit(names, (json.dumps(summary, indent=2) + "\n").encode())
        return summary
    except BaseException:
        output.remove()
        raise


def _summary(job, paths, field, min_risk, results, workers):
    summary = {"job": job, "inputs": [name for _, name in paths], "field": field}
    if min_risk is not None:
        summary["min_risk"] = min_risk
    for key in ("records", "out", "rejected", "bytes"):
        summary["records_out" if key == "out" else key] = sum(r[key] for r in results)
    if job == "redact":
        summary["records_with_pii"] = sum(r["with_pii"] for r in results)
        summary["categories"] = _add([r["categories"] for r in results])
    else:
        summary["risk_levels"] = _add([r["risk_levels"] for r in results])
        summary["patterns"] = _add([r["patterns"] for r in results])
    summary["parts"] = len(results)
    summary["workers"] = workers
    return summary


def _add(counts):
    total = {}
    for one in counts:
        for key, value in one.items():
            total[key] = total.get(key, 0) + value
    return total


# How long a cluster may be without workers before a job gives up on it: a
# nanny restarts a worker that died well within it.
WORKERLESS_SECONDS = 20.0
# How often a job waiting for its tasks checks that its cluster is there.
_CHECK_SECONDS = 1.0


class _Watch:
    """Tells a job, while it waits for its tasks, that its cluster went away:
    the client lost its scheduler, or the scheduler has had no worker for
    WORKERLESS_SECONDS."""

    def __init__(self, client):
        self.client = client
        self.address = getattr(client.scheduler, "address", "?")
        self.workerless_since = None

    def lost(self):
        return JobError(f"lost the connection to the Dask scheduler at {self.address}; "
                        "the job cannot go on without it")

    def check(self):
        if self.client.status != "running":
            raise self.lost()
        if self.client.scheduler_info().get("workers"):
            self.workerless_since = None
            return
        now = time.monotonic()
        if self.workerless_since is None:
            self.workerless_since = now
        elif now - self.workerless_since > WORKERLESS_SECONDS:
            raise JobError(f"the Dask cluster at {self.address} has had no worker for "
                           f"{WORKERLESS_SECONDS:.0f} s: every worker went away")


def _result(future, watch):
    """The result of a finished future; its data may have to be fetched
    again (computed again) when the worker that held it went away."""
    while True:
        try:
            return future.result(timeout=_CHECK_SECONDS * 5)
        except TimeoutError:
            watch.check()
        except CancelledError:
            # A client that loses its scheduler cancels every future it
            # holds, finished ones included.
            watch.check()
            raise JobError("a task's result was cancelled by the Dask cluster") from None


def _run_blocks(client, job, function, blocks, arguments, bar=None):
    """Runs `function(block, *arguments)` for every block and returns the
    results in the blocks' order. Stops at the first malformed record in
    input order: once a block reports one, the later blocks are cancelled
    and only the earlier ones are waited for. Fails with JobError when a
    task fails or the cluster goes away."""
    token = uuid.uuid4().hex[:12]
    futures = {}
    for position, block in enumerate(blocks):
        future = client.submit(function, block, *arguments, pure=False,
                               key=f"veltar-{job}-{token}-{block.index:05d}")
        futures[future.key] = (position, future)
    finished = queue.SimpleQueue()
    for _, future in futures.values():
        future.add_done_callback(finished.put)
    watch = _Watch(client)
    results = [None] * len(blocks)
    waiting = set(range(len(blocks)))
    first_bad = None
    try:
        while futures and (first_bad is None or min(waiting, default=first_bad) < first_bad):
            try:
                future = finished.get(timeout=_CHECK_SECONDS)
            except queue.Empty:
                watch.check()
                continue
            position, _ = futures.pop(future.key, (None, None))
            if position is None:
                continue  # cancelled by the job itself
            block = blocks[position]
            if future.status == "cancelled":
                # The job cancels only what it has stopped waiting for: the
                # client dropped it, having lost its scheduler.
                raise watch.lost()
            if future.status == "error":
                error = future.exception()
                raise JobError(f"{block.name} (bytes {block.start}-{block.end}): the task failed: "
                               f"{type(error).__name__}: {error}")
            result = _result(future, watch)
            # The result is here: should the worker die now, the task need
            # not run again.
            future.release()
            results[position] = result
            waiting.discard(position)
            if bar is not None:
                bar.advance(block.size)
            if "bad" in result and (first_bad is None or position < first_bad):
                first_bad = position
                later = [key for key, (at, _) in futures.items() if at > first_bad]
                client.cancel([futures.pop(key)[1] for key in later])
    finally:
        if bar is not None:
            bar.close()
        if futures and client.status == "running":
            client.cancel([f for _, f in futures.values()])
    if first_bad is not None:
        line, reason = results[first_bad]["bad"]
        raise BadRecordError(blocks[first_bad].name, line, reason)
    return results
