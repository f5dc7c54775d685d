"""Clusters for the veltar_dask tests: the default local cluster of the
package, and a scheduler with two worker processes started by `dask
scheduler` and `dask worker` on 127.0.0.1, run with this interpreter. Every
process a test starts is stopped by the test, within
bounded time."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import veltar_core
import veltar_dask


def dask_missing():
    """Why the cluster tests cannot run here, or None. Under CI a missing
    distributed is no reason: the tests run, and fail."""
    if os.environ.get("VELTAR_SANITIZER") == "1":
        return "the sanitizer build does not run Dask clusters"
    if os.environ.get("VELTAR_REQUIRE_DEPENDENCIES") == "1":
        return None
    try:
        import distributed  # noqa: F401
    except ImportError as error:
        return (f"Dask distributed does not import on {sys.executable} ({error}); "
                "the extra `dask` brings it")
    return None


needs_dask = pytest.mark.skipif(dask_missing() is not None, reason=str(dask_missing()))

START_TIMEOUT = 90


def package_path(extra=()):
    """PYTHONPATH under which a worker imports this tree's veltar_core and
    veltar_dask (or only the packages whose directories are given)."""
    dirs = [os.path.dirname(os.path.dirname(veltar_dask.__file__)),
            os.path.dirname(veltar_core.__file__)]
    return os.pathsep.join(list(extra) or dirs)


class Processes:
    """Processes started by a test; `stop` ends each by its own id."""

    def __init__(self):
        self.started = []

    def start(self, argv, env=None, log=None, cwd=None):
        out = open(log, "wb") if log else subprocess.DEVNULL
        process = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True, cwd=cwd)
        self.started.append(process)
        return process

    def stop(self):
        for process in self.started:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 15
        for process in self.started:
            try:
                process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(5)


class SchedulerCluster:
    """A `dask scheduler` on 127.0.0.1 and its `dask worker`s, single-threaded
    and without nannies, so that killing a worker kills it for good. They
    run with -P: the working directory (the repository, which holds
    veltar_dask/) stays off their path, which PYTHONPATH alone decides."""

    def __init__(self, directory):
        self.directory = directory
        self.processes = Processes()
        self.file = os.path.join(directory, "scheduler.json")
        self.processes.start([sys.executable, "-P", "-m", "dask", "scheduler",
                              "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                              "--dashboard-address", "127.0.0.1:0",
                              "--scheduler-file", self.file],
                             log=os.path.join(directory, "scheduler.log"), cwd=directory)
        deadline = time.monotonic() + START_TIMEOUT
        self.address = None
        while self.address is None:
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the Dask scheduler did not start")
            time.sleep(0.1)
            try:
                with open(self.file) as f:
                    self.address = json.load(f)["address"]
            except (OSError, ValueError, KeyError):
                pass  # not written yet, or not whole yet
        self.workers = 0

    def add_worker(self, pythonpath=None, wrapper=()):
        self.workers += 1
        env = dict(os.environ, PYTHONPATH=pythonpath or package_path())
        return self.processes.start(
            list(wrapper) + [sys.executable, "-P", "-m", "dask", "worker",
                             "--scheduler-file", self.file, "--host", "127.0.0.1",
                             "--nthreads", "1", "--no-nanny", "--no-dashboard",
                             "--dashboard-address", "127.0.0.1:0",
                             "--name", f"worker-{self.workers}", "--death-timeout", "60",
                             "--local-directory", self.directory],
            env=env, log=os.path.join(self.directory, f"worker-{self.workers}.log"),
            # `python -m` puts the working directory first on sys.path: not
            # this tree's, whose packages a worker must import only by its
            # PYTHONPATH.
            cwd=self.directory)

    def client(self, workers):
        from distributed import Client
        client = Client(self.address, timeout="30s")
        client.wait_for_workers(workers, timeout=START_TIMEOUT)
        return client

    def stop(self):
        self.processes.stop()


@pytest.fixture(scope="session")
def scheduler_cluster(tmp_path_factory):
    """A scheduler and two workers, and a client of it."""
    if dask_missing():
        pytest.skip(dask_missing())
    cluster = SchedulerCluster(str(tmp_path_factory.mktemp("scheduler")))
    try:
        cluster.add_worker()
        cluster.add_worker()
        cluster.client_ = cluster.client(2)
        yield cluster
        cluster.client_.close()
    finally:
        cluster.stop()


@pytest.fixture(scope="session")
def local_client():
    """A client of the package's own local cluster of two workers."""
    if dask_missing():
        pytest.skip(dask_missing())
    from distributed import Client
    from veltar_dask.cluster import start_local_cluster
    cluster = start_local_cluster(2)
    client = Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(params=["local", "scheduler"])
def where(request):
    """How a job reaches a cluster: a caller's client of a local cluster, or
    the address of a running scheduler."""
    if request.param == "local":
        return {"client": request.getfixturevalue("local_client")}
    return {"scheduler": request.getfixturevalue("scheduler_cluster").address}
