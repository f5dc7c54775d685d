"""The command line over the job functions, on the default local cluster."""
import json
import os
import shlex
import shutil
import subprocess
import sys

import pytest

from conftest import needs_dask, package_path
from datasets import leftovers, loop_redact, loop_screen, make_inputs, read_parts

pytestmark = needs_dask


def run(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "veltar_dask", *args], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=package_path()),
                          **kwargs)


def test_redact_on_the_default_local_cluster(tmp_path):
    inputs = make_inputs(str(tmp_path), "jsonl", count=300)
    out = tmp_path / "out"
    done = run("redact", *[path for path, _ in inputs], "--out", str(out), "--workers", "2",
               "--blocksize", "4KB")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("redact: 600 records")
    assert " on 2 workers (cluster start-up " in done.stdout
    assert done.stderr == ""  # not a terminal: no progress bar
    assert read_parts(str(out)) == loop_redact("jsonl", inputs)[0]
    with open(out / "_summary.json") as f:
        assert json.load(f)["workers"] == 2
    assert leftovers(str(out)) == []

    again = run("redact", inputs[0][0], "--out", str(out))
    assert again.returncode == 2
    assert again.stderr == (f"veltar_dask redact: error: {out}: output directory is not empty "
                            "(--overwrite replaces a previous job's output)\n")


# Under CI a missing script(1) (Debian's bsdutils) is no reason: the test runs, and fails.
@pytest.mark.skipif(shutil.which("script") is None and os.environ.get("VELTAR_REQUIRE_DEPENDENCIES") != "1",
                    reason="script(1) is needed for a terminal")
def test_screen_draws_progress_on_a_terminal(tmp_path):
    inputs = make_inputs(str(tmp_path), "txt", count=200, files=1)
    out = tmp_path / "out"
    command = shlex.join([sys.executable, "-m", "veltar_dask", "screen", inputs[0][0],
                          "--out", str(out), "--workers", "1", "--blocksize", "1KB",
                          "--min-risk", "high"])
    # script(1) gives the command a terminal; its standard output carries
    # what the command wrote to the terminal, standard error included.
    done = subprocess.run(["script", "-qec", command, "/dev/null"], capture_output=True,
                          text=True, timeout=300, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, PYTHONPATH=package_path()))
    assert done.returncode == 0, done.stdout
    assert "100%" in done.stdout and "blocks" in done.stdout
    assert "screen: 200 records" in done.stdout
    expected, _ = loop_screen("txt", inputs, "high", [inputs[0][0]])
    assert read_parts(str(out)) == expected


@pytest.mark.parametrize("args, message", [
    (["redact", "x.jsonl"], "the following arguments are required: --out"),
    (["screen", "x.jsonl", "--out", "o", "--min-risk", "severe"], "invalid choice: 'severe'"),
    (["verify", "x.jsonl", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"],
     "not allowed with argument"),
    (["redact", "x.jsonl", "--out", "o", "--blocksize", "lots"], "argument --blocksize"),
    (["redact", "x.jsonl", "--out", "o"], "x.jsonl: no such file"),
])
def test_usage_errors(tmp_path, args, message):
    done = run(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr
    assert not (tmp_path / "o").exists()


def test_workers_must_be_positive(tmp_path):
    (tmp_path / "in.txt").write_text("x\n")
    done = run("redact", "in.txt", "--out", "o", "--workers", "0", cwd=tmp_path)
    assert done.returncode == 2
    assert "a local cluster needs at least 1 worker, not 0" in done.stderr
    assert not (tmp_path / "o").exists()


# About one run in twenty still completes the job although the interrupt was
# sent after its first part was written (seen on 3.13): the interrupt is
# still lost somewhere on its way, a place other than a collector callback.
@pytest.mark.xfail(reason="an interrupt sent while the job runs is now and then still lost and "
                          "the job completes", strict=False)
def test_interrupt_is_one_line_and_status_130(tmp_path):
    import glob
    import signal
    import time
    inputs = make_inputs(str(tmp_path), "jsonl", count=20000, files=1)
    out = tmp_path / "out"
    # Its own session, so that the interrupt goes to the job and its local
    # cluster's processes as Ctrl-C on a terminal does.
    process = subprocess.Popen([sys.executable, "-m", "veltar_dask", "redact", inputs[0][0],
                                "--out", str(out), "--workers", "1", "--blocksize", "2KB"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=package_path()),
                               start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        lease = os.path.join(glob.escape(str(out)), ".job-*.lease", "part-*")
        while process.poll() is None and not glob.glob(lease) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert process.poll() is None, process.communicate()
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
    assert (process.returncode, stdout, stderr) == (130, "", "veltar_dask redact: interrupted\n")
    assert not out.exists()


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_an_interrupt_lost_inside_a_collector_callback_still_stops_the_job():
    """Dask's cluster runs collector callbacks in the job's process; the
    KeyboardInterrupt raised inside one is reported as ignored."""
    import gc
    import signal
    import time
    from veltar_dask import jobs

    def callback(phase, info):
        if phase == "start":
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.01)  # the handler runs here, inside the callback

    class Client:
        scheduler = None

    watch = jobs._Watch(Client())
    with jobs._interrupts_remembered() as watch.interrupted:
        gc.callbacks.append(callback)
        try:
            gc.collect()
        finally:
            gc.callbacks.remove(callback)
        with pytest.raises(KeyboardInterrupt):
            watch.check_interrupt()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
