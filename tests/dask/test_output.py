"""The output directory: a job holds it alone, never deletes an input, and
a previous output stays whole until the new one is complete."""
import os
import threading

import pytest

import veltar_dask
from conftest import needs_dask
from datasets import leftovers, loop_redact, make_inputs, read_parts
from veltar_dask import jobs

pytestmark = needs_dask


def snapshot(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


@pytest.fixture
def previous(tmp_path, local_client):
    """An output directory holding a finished job's output, and its inputs."""
    inputs = make_inputs(str(tmp_path), "jsonl", count=100)
    out = tmp_path / "out"
    veltar_dask.redact([path for path, _ in inputs], str(out), blocksize=2000,
                       client=local_client)
    return inputs, out


def test_an_input_in_the_output_directory_is_never_deleted(previous, local_client):
    _, out = previous
    before = snapshot(out)
    with pytest.raises(veltar_dask.JobError, match="part-00000.jsonl: is a file this job "
                                                   "would replace"):
        veltar_dask.redact([str(out / "part-00000.jsonl")], str(out), overwrite=True,
                           client=local_client)
    assert snapshot(out) == before


def test_a_failed_overwrite_keeps_the_previous_output(previous, tmp_path, local_client):
    inputs, out = previous
    before = snapshot(out)
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"text": "fine"}\n{"text": 1}\n')
    with pytest.raises(veltar_dask.BadRecordError):
        veltar_dask.redact([inputs[0][0], str(bad)], str(out), overwrite=True, blocksize=500,
                           client=local_client)
    assert snapshot(out) == before


def test_a_finished_overwrite_replaces_the_previous_output(previous, tmp_path, local_client):
    inputs, out = previous
    (out / "notes.md").write_text("kept")
    summary = veltar_dask.redact([inputs[1][0]], str(out), overwrite=True, client=local_client)
    assert summary["parts"] == 1
    assert sorted(os.listdir(out)) == ["_summary.json", "notes.md", "part-00000.jsonl"]
    assert read_parts(str(out)) == loop_redact("jsonl", inputs[1:])[0]


def test_a_second_job_on_a_directory_in_use_is_refused(previous, local_client):
    inputs, out = previous
    before = snapshot(out)
    held = jobs._lock(str(out), str(out))  # as a running job holds it
    try:
        for overwrite in (False, True):
            with pytest.raises(veltar_dask.JobError, match="another job is using this output "
                                                           "directory"):
                veltar_dask.redact([inputs[0][0]], str(out), overwrite=overwrite,
                                   client=local_client)
        assert (out / jobs.LOCK).exists()
    finally:
        os.close(held)
    after = snapshot(out)
    del after[jobs.LOCK]
    assert after == before


def test_two_jobs_at_once_one_finishes_and_one_is_refused(tmp_path, local_client):
    inputs = [path for path, _ in make_inputs(str(tmp_path), "txt", count=3000)]
    out = tmp_path / "out"
    outcomes = []
    start = threading.Barrier(2)

    def run():
        start.wait()
        try:
            outcomes.append(veltar_dask.redact(inputs, str(out), overwrite=True, blocksize=2000,
                                               client=local_client))
        except veltar_dask.JobError as error:
            outcomes.append(error)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    errors = [o for o in outcomes if isinstance(o, Exception)]
    # Either the second came while the first ran, or after it had finished.
    assert len(outcomes) == 2 and len(errors) <= 1
    assert all("another job is using this output directory" in str(e) for e in errors)
    assert read_parts(str(out)) == loop_redact("txt", make_inputs(str(tmp_path), "txt",
                                                                  count=3000))[0]
    assert leftovers(str(out)) == []


def test_what_a_killed_job_left_is_stale(previous, local_client):
    inputs, out = previous
    # A killed job leaves its lease with parts in it, a temporary file and
    # the lock file, which no process holds any more.
    lease = out / ".job-0123abcd.lease"
    lease.mkdir()
    (lease / "part-00000.jsonl").write_text("half")
    (out / "._summary.json.99.tmp").write_text("")
    (out / jobs.LOCK).write_text("otherhost 123\n")
    summary = veltar_dask.redact([inputs[0][0]], str(out), overwrite=True, client=local_client)
    assert summary["records"] == 100
    assert leftovers(str(out)) == []
