"""verify equals TamoHashChain.verify_chain over all records, whatever the
block and file a tampered record sits in."""
import json
import os
import subprocess
import sys

import pytest

import veltar_core
import veltar_dask
from conftest import needs_dask, package_path
from datasets import write_jsonl
from veltar_dask import blocks

pytestmark = needs_dask

BLOCKSIZE = 4000
# An empty file and a one-record file between two files of several blocks.
SIZES = (90, 0, 1, 120)
FORGED = "f" * 64


def chain_files(directory):
    chain = veltar_core.TamoHashChain()
    files = []
    for k, size in enumerate(SIZES):
        records = [chain.record(f"event-{k}-{j}", f"data {j}") for j in range(size)]
        files.append((str(directory / f"audit-{k}.jsonl"), records))
    return files


def write(files):
    for k, (path, records) in enumerate(files):
        write_jsonl(path, records, bom=k == 0, crlf=k == 0)
    return [path for path, _ in files]


def block_edges(files):
    """Global indices of the first and the last record of every block and of
    every non-empty file."""
    block_first, block_last, file_first, file_last = [], [], [], []
    offset = 0
    for path, records in files:
        if records:
            file_first.append(offset)
            file_last.append(offset + len(records) - 1)
        with open(path, "rb") as f:
            data = f.read()
        for block in blocks.plan_file(path, path, "jsonl", BLOCKSIZE):
            start, end = blocks.span(block)
            count = data[start:end].count(b"\n")
            if count:
                block_first.append(offset)
                block_last.append(offset + count - 1)
            offset += count
    return block_first, block_last, file_first, file_last


def tamper_at(files, where):
    block_first, block_last, file_first, file_last = block_edges(files)
    # Block edges inside the first file, away from its own first and last record.
    inner_first = [i for i in block_first if i not in file_first]
    inner_last = [i for i in block_last if i not in file_last]
    assert inner_first and inner_last, "the first file must span several blocks"
    return {"first of a block": inner_first[0], "last of a block": inner_last[0],
            "first of a file": file_first[-1], "last of a file": file_last[0],
            "one-record file": file_first[1], "first record": 0,
            "last record": file_last[-1]}[where]


def all_pairs(files):
    return [(r["hash"], r["previous_hash"]) for _, records in files for r in records]


@pytest.mark.parametrize("field", ["hash", "previous_hash"])
@pytest.mark.parametrize("where", ["first of a block", "last of a block", "first of a file",
                                   "last of a file", "one-record file", "first record",
                                   "last record"])
def test_tampered_chain(tmp_path, local_client, where, field):
    files = chain_files(tmp_path)
    write(files)
    index = tamper_at(files, where)
    flat = [r for _, records in files for r in records]
    flat[index][field] = FORGED  # as long as a hash: the blocks stay where they were
    paths = write(files)
    expected = veltar_core.TamoHashChain().verify_chain(all_pairs(files))
    # Only the first record's previous hash and the last record's hash link
    # to nothing.
    unchecked = (where, field) in {("first record", "previous_hash"), ("last record", "hash")}
    assert expected["valid"] == unchecked
    assert veltar_dask.verify(paths, blocksize=BLOCKSIZE, client=local_client) == expected


def test_intact_chain(tmp_path, where):
    files = chain_files(tmp_path)
    paths = write(files)
    assert veltar_dask.verify(paths, blocksize=BLOCKSIZE, **where) == \
        {"valid": True, "length": sum(SIZES)}


def test_files_out_of_order_break_at_the_file_boundary(tmp_path, local_client):
    files = chain_files(tmp_path)
    paths = write(files)
    swapped = [paths[3], paths[0]]
    pairs = [(r["hash"], r["previous_hash"]) for r in files[3][1] + files[0][1]]
    expected = veltar_core.TamoHashChain().verify_chain(pairs)
    assert expected["broken_at"] == SIZES[3]
    assert veltar_dask.verify(swapped, blocksize=BLOCKSIZE, client=local_client) == expected


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "veltar_dask", *args], capture_output=True,
                          text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=package_path()))


def test_command_line_exit_status(tmp_path, scheduler_cluster):
    files = chain_files(tmp_path)
    paths = write(files)
    where = ["--scheduler", scheduler_cluster.address, "--blocksize", str(BLOCKSIZE)]
    intact = run_cli("verify", *paths, *where)
    assert (intact.returncode, intact.stdout) == (0, '{"valid": true, "length": %d}\n' % sum(SIZES))

    files[3][1][5]["previous_hash"] = FORGED
    write(files)
    broken = run_cli("verify", *paths, *where)
    assert broken.returncode == 1
    assert json.loads(broken.stdout) == veltar_core.TamoHashChain().verify_chain(all_pairs(files))
    assert broken.stdout.count("\n") == 1

    with open(paths[2], "a") as f:
        f.write('{"hash": "h"}\n')
    bad = run_cli("verify", *paths, *where)
    assert bad.returncode == 2 and bad.stdout == ""
    assert f"{paths[2]}:2: no field 'previous_hash'" in bad.stderr

    missing = run_cli("verify", str(tmp_path / "absent.jsonl"), *where)
    assert missing.returncode == 2 and "absent.jsonl: no such file" in missing.stderr
