"""Each job's output equals a plain single-process loop over the same
records, on the package's local cluster and on a running scheduler."""
import json
import os

import pytest

import veltar_dask
from conftest import needs_dask
from datasets import (leftovers, loop_redact, loop_screen, make_inputs, read_jsonl, read_parts,
                      write_jsonl)

pytestmark = needs_dask

# Small blocks, so that every file is cut several times.
BLOCKSIZE = 3000


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "txt", "parquet"])
def test_redact_equals_loop(tmp_path, where, fmt):
    inputs = make_inputs(str(tmp_path), fmt)
    out = tmp_path / "out"
    summary = veltar_dask.redact([path for path, _ in inputs], str(out), blocksize=BLOCKSIZE,
                                 **where)
    expected, with_pii, categories = loop_redact(fmt, inputs)
    assert read_parts(str(out)) == expected
    assert summary["records"] == summary["records_out"] == len(expected)
    assert summary["rejected"] == 0
    assert summary["records_with_pii"] == with_pii
    assert summary["categories"] == categories
    assert summary["bytes"] == sum(os.path.getsize(path) for path, _ in inputs)
    assert summary["workers"] == 2
    if fmt != "csv":
        assert summary["parts"] > len(inputs)
    with open(out / "_summary.json") as f:
        assert json.load(f) == summary
    assert leftovers(str(out)) == []


@pytest.mark.parametrize("min_risk", ["low", "medium", "critical"])
def test_screen_equals_loop(tmp_path, where, min_risk):
    inputs = make_inputs(str(tmp_path), "jsonl")
    names = [os.path.relpath(path) for path, _ in inputs]
    out = tmp_path / "out"
    summary = veltar_dask.screen(names, str(out), min_risk=min_risk, blocksize=BLOCKSIZE, **where)
    expected, levels = loop_screen("jsonl", inputs, min_risk, names)
    assert read_parts(str(out)) == expected
    assert summary["risk_levels"] == levels
    assert summary["records_out"] == len(expected)
    assert summary["records"] == sum(levels.values())
    assert leftovers(str(out)) == []


@pytest.mark.parametrize("fmt", ["csv", "txt", "parquet"])
def test_screen_other_formats(tmp_path, local_client, fmt):
    inputs = make_inputs(str(tmp_path), fmt)
    names = [path for path, _ in inputs]
    out = tmp_path / "out"
    summary = veltar_dask.screen(names, str(out), blocksize=BLOCKSIZE, client=local_client)
    expected, levels = loop_screen(fmt, inputs, "medium", names)
    assert read_parts(str(out)) == expected
    assert summary["risk_levels"] == levels
    firewall_patterns = {}
    for record in expected:
        for name in record["verdict"]["matched_patterns"]:
            firewall_patterns[name] = firewall_patterns.get(name, 0) + 1
    assert summary["patterns"] == firewall_patterns


def test_mixed_formats_keep_input_order(tmp_path, local_client):
    made = {fmt: make_inputs(str(tmp_path), fmt, count=120, files=1)[0]
            for fmt in ("txt", "jsonl", "csv")}
    out = tmp_path / "out"
    veltar_dask.redact([made[fmt][0] for fmt in ("txt", "jsonl", "csv")], str(out),
                       blocksize=BLOCKSIZE, client=local_client)
    parts = sorted(os.listdir(out))
    suffixes = [name.rsplit(".", 1)[1] for name in parts if name.startswith("part-")]
    assert suffixes == sorted(suffixes, key=["txt", "jsonl", "csv"].index)
    assert suffixes[-1] == "csv" and suffixes.count("csv") == 1
    expected = []
    for fmt in ("txt", "jsonl", "csv"):
        expected += loop_redact(fmt, [made[fmt]])[0]
    assert read_parts(str(out)) == expected


def test_output_directory_is_refused_unless_overwrite(tmp_path, local_client):
    inputs = [path for path, _ in make_inputs(str(tmp_path), "txt", count=50, files=1)]
    out = tmp_path / "out"
    first = veltar_dask.redact(inputs, str(out), client=local_client)
    (out / "notes.md").write_text("kept")
    before = sorted(os.listdir(out))
    with pytest.raises(veltar_dask.JobError, match="not empty"):
        veltar_dask.redact(inputs, str(out), client=local_client)
    assert sorted(os.listdir(out)) == before
    second = veltar_dask.redact(inputs, str(out), blocksize=200, overwrite=True,
                                client=local_client)
    assert second["parts"] > first["parts"] == 1
    assert (out / "notes.md").read_text() == "kept"
    assert len([n for n in os.listdir(out) if n.startswith("part-")]) == second["parts"]


def test_engines_are_built_once_per_worker(tmp_path, local_client):
    from veltar_dask import tasks
    inputs = [path for path, _ in make_inputs(str(tmp_path), "jsonl", count=300)]
    veltar_dask.redact(inputs, str(tmp_path / "a"), blocksize=1000, client=local_client)
    veltar_dask.screen(inputs, str(tmp_path / "b"), blocksize=1000, client=local_client)
    builds = local_client.run(tasks.engine_builds)
    assert len(builds) == 2
    for counts in builds.values():
        assert all(count == 1 for count in counts.values()), builds


def test_local_workers_run_this_interpreter(local_client):
    import sys
    assert set(local_client.run(lambda: sys.executable).values()) == {sys.executable}


def test_rejected_records_and_summary_with_skip_bad_on_clean_input(tmp_path, where):
    inputs = [path for path, _ in make_inputs(str(tmp_path), "jsonl", count=100)]
    out = tmp_path / "out"
    summary = veltar_dask.redact(inputs, str(out), skip_bad=True, blocksize=BLOCKSIZE, **where)
    assert summary["rejected"] == 0
    assert read_jsonl(str(out / "_rejected.jsonl")) == []
    assert leftovers(str(out)) == []


@pytest.mark.parametrize("choices", [{"workers": 2, "scheduler": "tcp://127.0.0.1:1"},
                                     {"workers": 2, "client": "a client"},
                                     {"scheduler": "tcp://127.0.0.1:1", "client": "a client"}])
def test_one_way_to_a_cluster(tmp_path, choices):
    (tmp_path / "in.txt").write_text("x\n")
    with pytest.raises(veltar_dask.JobError, match="give only one of them"):
        veltar_dask.redact([str(tmp_path / "in.txt")], str(tmp_path / "out"), **choices)
    assert not (tmp_path / "out").exists()


def test_scheduler_from_dask_configuration(tmp_path, scheduler_cluster, monkeypatch):
    import dask
    from veltar_dask import cluster

    def no_local_cluster(workers=None):
        raise AssertionError("started a local cluster")

    monkeypatch.setattr(cluster, "start_local_cluster", no_local_cluster)
    inputs = make_inputs(str(tmp_path), "txt", count=50)
    with dask.config.set({"scheduler-address": scheduler_cluster.address}):
        summary = veltar_dask.redact([path for path, _ in inputs], str(tmp_path / "out"))
    assert summary["workers"] == 2
    assert read_parts(str(tmp_path / "out")) == loop_redact("txt", inputs)[0]


class Opens:
    """Opens of the given files by this process, seen by an audit hook (which
    stays for the life of the process, so it only counts while armed)."""
    hooked = None

    def __init__(self, paths):
        self.paths = {os.path.abspath(p) for p in paths}
        self.seen = []
        if Opens.hooked is None:
            import sys
            sys.addaudithook(lambda event, args: Opens.hooked and Opens.hooked(event, args))
        Opens.hooked = self.hook

    def hook(self, event, args):
        if event == "open" and isinstance(args[0], str) and os.path.abspath(args[0]) in self.paths:
            self.seen.append(args[0])

    def close(self):
        Opens.hooked = None


@pytest.mark.parametrize("job", ["redact", "screen", "verify"])
def test_the_client_never_opens_an_input(tmp_path, local_client, job):
    if job == "verify":
        import veltar_core
        chain = veltar_core.TamoHashChain()
        paths = [str(tmp_path / "audit.jsonl")]
        write_jsonl(paths[0], [chain.record("e", str(k)) for k in range(300)])
    else:
        paths = [path for path, _ in make_inputs(str(tmp_path), "jsonl", count=300)]
    opens = Opens(paths)
    try:
        if job == "verify":
            assert veltar_dask.verify(paths, blocksize=2000, client=local_client)["valid"]
        else:
            summary = getattr(veltar_dask, job)(paths, str(tmp_path / "out"), blocksize=2000,
                                                client=local_client)
            assert summary["records"] == 600 and summary["parts"] > 2
    finally:
        opens.close()
    assert opens.seen == []
