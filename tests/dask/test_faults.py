"""Workers that die mid-job, and workers that cannot run a job at all."""
import glob
import os
import signal
import subprocess
import threading
import time

import pytest

import veltar_dask
from conftest import START_TIMEOUT, SchedulerCluster, needs_dask, package_path
from datasets import leftovers, loop_redact, make_inputs, read_parts

pytestmark = needs_dask


def worker_address(client, name):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        for address, info in client.scheduler_info()["workers"].items():
            if info.get("name") == name:
                return address
        time.sleep(0.1)
    raise RuntimeError(f"worker {name} did not join")


def parts_written(out):
    """Whether the running job has written parts yet (into its lease
    directory, until it ends)."""
    for lease in glob.glob(os.path.join(glob.escape(str(out)), ".job-*.lease")):
        try:
            if any(name.startswith("part-") for name in os.listdir(lease)):
                return True
        except FileNotFoundError:
            pass
    return False


def test_worker_killed_mid_job(tmp_path, scheduler_cluster):
    client = scheduler_cluster.client_
    victim = scheduler_cluster.add_worker()
    address = worker_address(client, f"worker-{scheduler_cluster.workers}")
    inputs = make_inputs(str(tmp_path), "jsonl", count=15000)
    out = tmp_path / "out"
    outcome = {}

    def run():
        try:
            outcome["summary"] = veltar_dask.redact([path for path, _ in inputs], str(out),
                                                    blocksize=16000, client=client)
        except BaseException as error:
            outcome["error"] = error

    job = threading.Thread(target=run)
    job.start()
    # Kill the extra worker while it is running a task and the job has
    # already written parts.
    killed_mid_job = False
    deadline = time.monotonic() + 120
    while job.is_alive() and time.monotonic() < deadline:
        busy = client.processing(workers=[address]).get(address)
        if busy and parts_written(out):
            os.kill(victim.pid, signal.SIGKILL)
            killed_mid_job = not (out / "_summary.json").exists()
            break
        time.sleep(0.002)
    job.join(300)
    assert killed_mid_job, "the job ended before the worker could be killed"
    assert victim.wait(10) == -signal.SIGKILL
    assert "error" not in outcome, outcome.get("error")
    expected, with_pii, _ = loop_redact("jsonl", inputs)
    assert read_parts(str(out)) == expected
    summary = outcome["summary"]
    assert summary["records"] == summary["records_out"] == len(expected)
    assert summary["records_with_pii"] == with_pii
    assert leftovers(str(out)) == []


def can_hide_directories():
    try:
        return subprocess.run(["unshare", "--mount", "true"], timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def refusal(tmp_path, cluster, count, inputs):
    """The lines of the job's error, keyed by the name of the worker each
    names; checks that the job left nothing behind."""
    client = cluster.client(count)
    names = {address: info["name"]
             for address, info in client.scheduler_info()["workers"].items()}
    client.close()
    out = tmp_path / "out"
    with pytest.raises(veltar_dask.JobError) as error:
        veltar_dask.redact(inputs, str(out), scheduler=cluster.address)
    assert not out.exists()
    message = str(error.value)
    assert "installed on every worker" in message
    return {names[line.split()[1].rstrip(":")]: line
            for line in message.splitlines() if line.startswith("  worker ")}


def test_workers_that_cannot_import_the_packages_are_named(tmp_path):
    import veltar_core
    inputs = [path for path, _ in make_inputs(str(tmp_path), "txt", count=20, files=1)]
    cluster = SchedulerCluster(str(tmp_path))
    try:
        cluster.add_worker(pythonpath=os.path.dirname(os.path.dirname(veltar_dask.__file__)))
        cluster.add_worker(pythonpath=os.path.dirname(veltar_core.__file__))
        cluster.add_worker()
        lines = refusal(tmp_path, cluster, 3, inputs)
    finally:
        cluster.stop()
    assert sorted(lines) == ["worker-1", "worker-2"]
    assert "cannot import veltar_core (ModuleNotFoundError" in lines["worker-1"]
    assert "cannot import veltar_dask (ModuleNotFoundError" in lines["worker-2"]


@pytest.mark.skipif(not can_hide_directories(),
                    reason="unshare --mount is not permitted here, so no worker can be "
                           "kept from seeing the input")
def test_worker_that_cannot_see_an_input_is_named(tmp_path):
    hidden = tmp_path / "hidden"
    hidden.mkdir()
    inputs = [path for path, _ in make_inputs(str(hidden), "txt", count=20, files=1)]
    cluster = SchedulerCluster(str(tmp_path))
    try:
        # An empty file system mounted over the input's directory, for this
        # worker alone.
        cluster.add_worker(wrapper=["unshare", "--mount", "sh", "-c",
                                    f'mount -t tmpfs none "{hidden}" && exec "$@"', "sh"])
        cluster.add_worker()
        lines = refusal(tmp_path, cluster, 2, inputs)
    finally:
        cluster.stop()
    assert sorted(lines) == ["worker-1"]
    assert lines["worker-1"].endswith(f"cannot read input {inputs[0]}")


@pytest.mark.parametrize("started", ["before", "after"])
def test_late_attempt_leaves_nothing_once_the_job_gave_up(tmp_path, started):
    # A cancelled task may still be running when a failed job removes its
    # output: whether it began writing before or starts after, nothing of it
    # may appear in (or keep alive) the output directory.
    from veltar_dask import jobs, tasks
    out = tmp_path / "out"
    output = jobs._Output(str(out), False)
    files = tasks._Files(output.dir, output.lease)
    if started == "before":
        files.create("part-00000.txt").write(b"late")
        output.remove()
        assert files.publish() is False
    else:
        output.remove()
        block = type("Block", (), {"index": 0})()
        assert tasks._run(block, output.dir, output.lease, False, "txt",
                          lambda part, rejected: {}) == {"index": 0, "abandoned": True}
    assert not out.exists()


# A job must notice a lost cluster well within this.
LOST_CLUSTER_SECONDS = 60


@pytest.mark.parametrize("victim", ["scheduler", "every worker"])
def test_cluster_lost_mid_job_ends_the_job(tmp_path, victim):
    inputs = [path for path, _ in make_inputs(str(tmp_path), "jsonl", count=15000)]
    cluster = SchedulerCluster(str(tmp_path))
    scheduler = cluster.processes.started[0]
    workers = [cluster.add_worker(), cluster.add_worker()]
    out = tmp_path / "out"
    outcome = {}

    def run():
        try:
            outcome["summary"] = veltar_dask.redact(inputs, str(out), blocksize=4000,
                                                    scheduler=cluster.address)
        except BaseException as error:
            outcome["error"] = error
        outcome["ended"] = time.monotonic()

    try:
        cluster.client(2).close()
        job = threading.Thread(target=run, daemon=True)
        job.start()
        deadline = time.monotonic() + 120
        while job.is_alive() and not parts_written(out) and time.monotonic() < deadline:
            time.sleep(0.002)
        assert job.is_alive(), outcome
        for process in [scheduler] if victim == "scheduler" else workers:
            os.kill(process.pid, signal.SIGKILL)
        killed = time.monotonic()
        job.join(LOST_CLUSTER_SECONDS + 30)
        assert not job.is_alive(), "the job still waits for a cluster that is gone"
    finally:
        cluster.stop()
    assert outcome["ended"] - killed < LOST_CLUSTER_SECONDS
    error = outcome.get("error")
    assert type(error) is veltar_dask.JobError, repr(error)
    if victim == "scheduler":
        assert "lost the connection to the Dask scheduler at " + cluster.address in str(error)
    else:
        assert str(error).startswith(f"the Dask cluster at {cluster.address} has had no worker")
    assert not out.exists()  # a failed job removes what it wrote


@pytest.mark.parametrize("status, message", [("closed", "lost the connection to the Dask scheduler at tcp://"),
                                             ("running", "a task's result was cancelled by the Dask cluster")])
def test_a_finished_task_whose_result_is_cancelled(status, message):
    """The scheduler can go between a task's end and the fetch of its result:
    the client then cancels the future it holds, finished or not."""
    from distributed.client import FutureCancelledError
    from veltar_dask import jobs

    class Client:
        scheduler = type("Scheduler", (), {"address": "tcp://127.0.0.1:8786"})

        def scheduler_info(self):
            return {"workers": {"w": {}}}

    class Future:
        def result(self, timeout):
            raise FutureCancelledError("veltar-redact-0", "scheduler-connection-lost")

    client = Client()
    client.status = status
    with pytest.raises(veltar_dask.JobError, match=message):
        jobs._result(Future(), jobs._Watch(client))
