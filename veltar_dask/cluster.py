"""The Dask client a job runs on: the caller's, one joined to a running
scheduler, or a local cluster started for the job and stopped after it."""
import builtins
import contextlib
import logging
import os
import signal
import time
import types

from . import tasks
from .errors import JobError


@contextlib.contextmanager
def connect(client=None, scheduler=None, workers=None):
    """Yields (client, seconds it took to get it). A client given by the
    caller is used as it is and left open. Given none of the three, the job
    joins the scheduler that Dask's configuration names ("scheduler-address",
    which DASK_SCHEDULER_ADDRESS sets) and otherwise starts a local
    cluster."""
    if sum(choice is not None for choice in (client, scheduler, workers)) > 1:
        raise JobError("a job runs on a caller's client, on a running scheduler or on a "
                       "local cluster of a number of workers: give only one of them")
    if client is not None:
        yield client, 0.0
        return
    import dask
    from distributed import Client
    if scheduler is None and workers is None:
        scheduler = dask.config.get("scheduler-address", None) or None
    started = time.monotonic()
    if scheduler is not None:
        try:
            client = Client(scheduler, timeout="20s")
        except (OSError, TimeoutError) as error:
            raise JobError(f"cannot reach the Dask scheduler at {scheduler}: {error}") from None
        try:
            yield client, time.monotonic() - started
        finally:
            client.close(timeout=_CLOSE_SECONDS)
        return
    cluster = start_local_cluster(workers)
    failed = False
    try:
        client = Client(cluster)
        try:
            yield client, time.monotonic() - started
        except BaseException:
            failed = True
            raise
        finally:
            with _quiet(failed):
                client.close()
    finally:
        with _quiet(failed):
            cluster.close()


@contextlib.contextmanager
def _quiet(quiet):
    """When `quiet`, nothing that Dask logs meanwhile is shown: a failed or
    interrupted job stops its local cluster in the middle of its work, and
    the scheduler's complaints about it would bury the job's one message."""
    if not quiet:
        yield
        return
    logger = logging.getLogger("distributed")
    level = logger.level
    logger.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        logger.setLevel(level)


# A client whose scheduler went away must not hold the job up at its end.
_CLOSE_SECONDS = 10


def start_local_cluster(workers=None):
    """A cluster of `workers` (default: one per core) worker processes on
    this machine, one thread each: the engines hold the interpreter lock for
    the whole of every call, so a second thread in a worker adds nothing.
    The worker processes are started by multiprocessing's spawn method,
    which runs `sys.executable`, the interpreter of this job."""
    import dask
    from distributed import LocalCluster
    if workers is not None and workers < 1:
        raise JobError(f"a local cluster needs at least 1 worker, not {workers}")
    workers = workers or os.cpu_count() or 1
    # The workers' statistical profiler samples the running task every 10 ms
    # for a dashboard this cluster does not serve: it only costs time.
    with dask.config.set({"distributed.worker.multiprocessing-method": "spawn",
                          "distributed.worker.profile.enabled": False}), _workers_ignore_interrupts():
        # No dashboard; the scheduler's HTTP server (health checks) on any
        # free port, instead of 8787 where another cluster may already be.
        # The workers log nothing: a failed task reaches the job, which
        # reports it, and a job that stops early (an error, Ctrl-C) takes the
        # cluster down under workers that would log their lost scheduler.
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address=None,
                            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                            silence_logs=logging.CRITICAL + 1)


@contextlib.contextmanager
def _workers_ignore_interrupts():
    """Worker processes started meanwhile ignore SIGINT: Ctrl-C on a
    terminal reaches every process of the group, and the job, which stops
    its cluster on the way out, is the one to answer it. An ignored signal
    stays ignored across exec, and Python then installs no handler for it.
    The cost: while the cluster starts, this process ignores it too. Only
    the main thread may set signal handlers; elsewhere nothing changes."""
    try:
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


# The probe must run on a worker that cannot import veltar_dask, so it travels
# by value: a copy of the function that names no importable module.
_probe = types.FunctionType(tasks.probe.__code__, {"os": os, "__builtins__": builtins},
                            "probe")


def check_workers(client, paths, out_dir):
    """Fails with one message naming every worker that cannot run the job
    and why; returns the number of workers."""
    answers = client.run(_probe, list(paths), out_dir, on_error="return")
    if not answers:
        raise JobError(f"the Dask cluster at {client.scheduler.address} has no workers")
    problems = []
    for worker, answer in sorted(answers.items()):
        if isinstance(answer, BaseException):
            problems.append(f"worker {worker}: {type(answer).__name__}: {answer}")
        else:
            problems += [f"worker {worker}: {problem}" for problem in answer]
    if problems:
        raise JobError("the cluster cannot run this job (veltar_core and veltar_dask must be "
                       "installed on every worker, and the inputs and the output directory "
                       "must be on a filesystem every worker sees):\n  " + "\n  ".join(problems))
    return len(answers)
