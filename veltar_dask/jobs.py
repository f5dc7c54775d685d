"""The jobs `redact`, `screen` and `verify`: plan the blocks, run one task
per block on the cluster, and put the results together on the client.

Everything in a summary comes from the results the client gathered, never
from the files the tasks left, so a task that ran twice counts once.
"""
import json
import math
import os
import re
import shutil
import time
import uuid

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

# Names a job writes into its output directory; --overwrite removes these.
_OURS = re.compile(r"part-\d{5,}\.(jsonl|csv|txt)|_summary\.json|_rejected(-\d{5,})?\.jsonl"
                   r"|\..*\.tmp|\.job-[0-9a-f]+\.lease")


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
        blocks = _plan(paths, "jsonl", blocksize, count)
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
    input that is missing, unreadable or of an unknown format."""
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    found = []
    for name in inputs:
        name = os.fspath(name)
        path = os.path.abspath(name)
        if not os.path.isfile(path):
            raise JobError(f"{name}: no such file")
        if not os.access(path, os.R_OK):
            raise JobError(f"{name}: not readable")
        if fmt is None:
            _blocks.input_format(name)
        found.append((path, name))
    if not found:
        raise JobError("no input files")
    return found


def _plan(paths, fmt, blocksize, workers):
    if blocksize is None:
        total = sum(os.path.getsize(path) for path, _ in paths)
        blocksize = math.ceil(total / (workers * BLOCKS_PER_WORKER))
        blocksize = min(max(blocksize, MIN_BLOCKSIZE), MAX_BLOCKSIZE)
    elif blocksize < 1:
        raise JobError(f"the block size must be at least 1 byte, not {blocksize}")
    blocks = []
    for path, name in paths:
        blocks += _blocks.plan_file(path, name, fmt or _blocks.input_format(name), blocksize,
                                    len(blocks))
    return blocks


class _Output:
    """The output directory of a job and the files the job put there."""

    def __init__(self, out, overwrite):
        self.name = os.fspath(out)
        self.dir = os.path.abspath(self.name)
        self.created = False
        if os.path.lexists(self.dir) and not os.path.isdir(self.dir):
            raise JobError(f"{self.name}: exists and is not a directory")
        if os.path.isdir(self.dir):
            entries = os.listdir(self.dir)
            if entries and not overwrite:
                raise JobError(f"{self.name}: output directory is not empty "
                               "(--overwrite replaces a previous job's output)")
            for entry in entries:
                if _OURS.fullmatch(entry):
                    _remove_entry(os.path.join(self.dir, entry))
        else:
            os.makedirs(self.dir)
            self.created = True
        # The lease is a directory: tasks write their temporary files inside
        # it and publish them into the output only while it exists. Giving it
        # up renames it away first, so no task can write into the output
        # directory after the job has let it go.
        self.lease = os.path.join(self.dir, f".job-{uuid.uuid4().hex}.lease")
        os.mkdir(self.lease)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        temporary = self.path(f".{name}.{uuid.uuid4().hex}.tmp")
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, self.path(name))

    def merge_rejected(self, count):
        """Joins the per-part rejected records into one file, in input order."""
        temporary = self.path(f".{REJECTED}.{uuid.uuid4().hex}.tmp")
        with open(temporary, "wb") as merged:
            for index in range(count):
                with open(self.path(tasks.rejected_name(index)), "rb") as part:
                    merged.write(part.read())
        os.replace(temporary, self.path(REJECTED))
        for index in range(count):
            os.remove(self.path(tasks.rejected_name(index)))

    def give_up_lease(self):
        """Renames the lease away, which ends every task's writing at once,
        and removes it with the temporary files of attempts that never
        finished."""
        away = self.path(f".{os.path.basename(self.lease)}.{uuid.uuid4().hex}.tmp")
        try:
            os.rename(self.lease, away)
        except FileNotFoundError:
            return
        shutil.rmtree(away, ignore_errors=True)

    def release(self):
        """Gives up the lease and removes the temporary files of attempts that
        never finished."""
        self.give_up_lease()
        for entry in os.listdir(self.dir):
            if tasks.is_temporary(entry):
                _remove_entry(self.path(entry))

    def remove(self):
        """Removes everything the job wrote (and the directory if the job
        made it)."""
        self.give_up_lease()
        for entry in os.listdir(self.dir):
            if _OURS.fullmatch(entry):
                _remove_entry(self.path(entry))
        if self.created and not os.listdir(self.dir):
            os.rmdir(self.dir)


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
    output = _Output(out, overwrite)
    try:
        with connect(client, scheduler, workers) as (dask_client, startup):
            started = time.monotonic()
            count = check_workers(dask_client, [path for path, _ in paths], output.dir)
            blocks = _plan(paths, None, blocksize, count)
            bar = Progress(job, sum(b.size for b in blocks), len(blocks), progress)
            results = _run_blocks(dask_client, job, function, blocks,
                                  arguments + (output.dir, output.lease, skip_bad), bar)
        if any(result.get("abandoned") for result in results):
            raise JobError(f"{output.name}: the job's lease was removed while it ran")
        if skip_bad:
            output.merge_rejected(len(blocks))
        output.release()
        summary = _summary(job, paths, field, min_risk, results, count)
        summary["seconds"] = round(time.monotonic() - started, 3)
        summary["startup_seconds"] = round(startup, 3)
        output.write(SUMMARY, (json.dumps(summary, indent=2) + "\n").encode())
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


def _run_blocks(client, job, function, blocks, arguments, bar):
    """Runs `function(block, *arguments)` for every block and returns the
    results in block order. Stops at the first malformed record in input
    order: once a block reports one, the later blocks are cancelled and only
    the earlier ones are waited for."""
    from distributed import as_completed
    token = uuid.uuid4().hex[:12]
    futures = {}
    for block in blocks:
        future = client.submit(function, block, *arguments, pure=False,
                               key=f"veltar-{job}-{token}-{block.index:05d}")
        futures[future.key] = (block, future)
    results = [None] * len(blocks)
    waiting = set(range(len(blocks)))
    first_bad = None
    try:
        # The loop must be this client's: as_completed otherwise follows the
        # process's default client, which may be another cluster's.
        for future, result in as_completed([f for _, f in futures.values()], loop=client.loop,
                                           with_results=True, raise_errors=False):
            block, _ = futures.pop(future.key)
            if future.status == "cancelled":
                continue
            if future.status == "error":
                error = result[1]
                raise JobError(f"{block.name} (bytes {block.start}-{block.end}): the task failed: "
                               f"{type(error).__name__}: {error}")
            # The result is here: should the worker die now, the task need
            # not run again.
            future.release()
            results[block.index] = result
            waiting.discard(block.index)
            bar.advance(block.size)
            if "bad" in result and (first_bad is None or block.index < first_bad):
                first_bad = block.index
                client.cancel([f for b, f in futures.values() if b.index > first_bad])
            if first_bad is not None and min(waiting, default=first_bad) >= first_bad:
                break
    finally:
        bar.close()
        if futures:
            client.cancel([f for _, f in futures.values()])
    if first_bad is not None:
        line, reason = results[first_bad]["bad"]
        raise BadRecordError(blocks[first_bad].name, line, reason)
    return results
