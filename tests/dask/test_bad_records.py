"""Malformed records: by default the job stops at the first one in input
order, names its file and line and removes what it wrote; with skip_bad
they go to _rejected.jsonl and records in = records out + rejected."""
import json
import os

import pytest

import veltar_core
import veltar_dask
from conftest import needs_dask
from datasets import WORDS, leftovers, read_jsonl, read_parts

pytestmark = needs_dask

BLOCKSIZE = 400
GOOD = 60
# Where the bad records go in the second input: two lines far enough apart to
# be in different blocks.
BAD_LINES = (17, 50)


def good_line(fmt, k):
    text = " ".join(WORDS[k % 5:k % 5 + 4]) + (f" 10.0.{k}.1" if k % 2 else "")
    if fmt == "jsonl":
        return json.dumps({"id": k, "text": text}).encode(), {"id": k, "text": text}
    if fmt == "csv":
        return f"{k},{text},x".encode(), [str(k), text, "x"]
    return text.encode(), text


DEEP = b'{"text": "a", "x": ' + b"[" * 100_000 + b"]" * 100_000 + b"}"

BAD = [
    ("jsonl", b'{"id": 1, "text": "unfinished',
     "invalid JSON: Unterminated string starting at column 19"),
    ("jsonl", b"[1, 2]", "not a JSON object but an array"),
    ("jsonl", b'{"id": 1, "body": "x"}', "no field 'text'"),
    ("jsonl", b'{"text": 5}', "field 'text' is a number, not a string"),
    ("jsonl", b'{"text": null}', "field 'text' is null, not a string"),
    ("jsonl", b'{"text": "caf\xe9"}', "bytes that are not UTF-8"),
    ("jsonl", b'{"text": "lone \\ud800"}', "field 'text' holds a lone surrogate"),
    ("jsonl", b'{"text": "judged", "id": 1, "text": "shown"}', "key 'text' appears twice"),
    ("jsonl", b'{"text": "a", "meta": {"k": 1, "k": 2}}', "key 'k' appears twice"),
    ("jsonl", b'{"text": "a", "score": NaN}', "NaN is not a JSON value"),
    ("jsonl", b"\x1c", "invalid JSON: Expecting value at column 1"),
    ("jsonl", b"\xc2\xa0", "invalid JSON: Expecting value at column 1"),
    ("jsonl", DEEP, "nested deeper than 512 levels"),
    ("csv", b"7", "no field 'text'"),
    ("csv", b"7,a,x,extra", "4 fields where the header names 3"),
    ("csv", b"7,caf\xe9,x", "bytes that are not UTF-8"),
    ("txt", b"caf\xe9 au lait", "bytes that are not UTF-8"),
]

BAD_IDS = [f"{fmt}-{reason}" for fmt, _, reason in BAD]


def make(directory, fmt, bad):
    """Two inputs; the second holds `bad` at BAD_LINES. Returns the paths and
    the good records in order."""
    paths, good = [], []
    for k in range(2):
        path = os.path.join(directory, f"in-{k}.{fmt}")
        lines = [b"id,text,other"] if fmt == "csv" else []
        for j in range(GOOD):
            if k == 1 and len(lines) + 1 in BAD_LINES:
                lines.append(bad)
            data, record = good_line(fmt, j)
            lines.append(data)
            good.append(record)
        with open(path, "wb") as f:
            f.write(b"\n".join(lines) + b"\n")
        paths.append(path)
    return paths, good


def redacted(fmt, records):
    scanner = veltar_core.TamoPiiScanner()
    if fmt == "jsonl":
        return [dict(r, text=scanner.redact(r["text"]).redacted_text) for r in records]
    if fmt == "csv":
        return [[r[0], scanner.redact(r[1]).redacted_text, r[2]] for r in records]
    return [scanner.redact(r).redacted_text for r in records]


@pytest.mark.parametrize("job", ["redact", "screen"])
@pytest.mark.parametrize("fmt, bad, reason", BAD, ids=BAD_IDS)
def test_first_bad_record_stops_the_job(tmp_path, local_client, job, fmt, bad, reason):
    paths, _ = make(str(tmp_path), fmt, bad)
    out = tmp_path / "out"
    with pytest.raises(veltar_dask.BadRecordError) as error:
        getattr(veltar_dask, job)(paths, str(out), blocksize=BLOCKSIZE, client=local_client)
    assert (error.value.file, error.value.line) == (paths[1], BAD_LINES[0])
    assert error.value.reason.startswith(reason)
    assert str(error.value).startswith(f"{paths[1]}:{BAD_LINES[0]}: {reason}")
    assert not out.exists()


@pytest.mark.parametrize("fmt, bad, reason", BAD, ids=BAD_IDS)
def test_skip_bad_rejects_and_counts(tmp_path, local_client, fmt, bad, reason):
    paths, good = make(str(tmp_path), fmt, bad)
    out = tmp_path / "out"
    summary = veltar_dask.redact(paths, str(out), skip_bad=True, blocksize=BLOCKSIZE,
                                 client=local_client)
    assert read_parts(str(out)) == redacted(fmt, good)
    rejected = read_jsonl(str(out / "_rejected.jsonl"))
    assert [(r["file"], r["line"]) for r in rejected] == [(paths[1], n) for n in BAD_LINES]
    assert all(r["reason"].startswith(reason) for r in rejected)
    assert summary["rejected"] == 2
    assert summary["records"] == summary["records_out"] + summary["rejected"] == len(good) + 2
    assert leftovers(str(out)) == []


def test_existing_output_directory_is_emptied_but_kept_on_failure(tmp_path, local_client):
    paths, _ = make(str(tmp_path), "jsonl", b"{")
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(veltar_dask.BadRecordError):
        veltar_dask.redact(paths, str(out), blocksize=BLOCKSIZE, client=local_client)
    assert os.listdir(out) == []


@pytest.mark.parametrize("content, line, reason", [
    (b"id,body\n1,x\n", 1, "no column 'text' in the header"),
    (b"", 1, "no column 'text': the file has no header"),
    (b"\n\n", 1, "no column 'text': the file has no header"),
    (b"id,text,text\n1,a,b\n", 1, "the header names column 'text' twice"),
    (b"id,text,id\n1,a,2\n", 1, "the header names column 'id' twice"),
    (b'id,text\n1,x\n2,"a"b\n', 3, "malformed CSV"),
])
def test_unusable_csv_stops_even_with_skip_bad(tmp_path, local_client, content, line, reason):
    good = tmp_path / "good.txt"
    good.write_text("fine\n")
    bad = tmp_path / "bad.csv"
    bad.write_bytes(content)
    with pytest.raises(veltar_dask.BadRecordError) as error:
        veltar_dask.screen([str(good), str(bad)], str(tmp_path / "out"), skip_bad=True,
                           client=local_client)
    assert (error.value.file, error.value.line) == (str(bad), line)
    assert error.value.reason.startswith(reason)
    assert not (tmp_path / "out").exists()


def test_blank_json_lines_are_not_records(tmp_path, local_client):
    path = tmp_path / "in.jsonl"
    path.write_bytes(b'{"text": "a"}\n\n  \r\n{"text": "10.0.0.1"}\n')
    summary = veltar_dask.redact([str(path)], str(tmp_path / "out"), client=local_client)
    assert summary["records"] == 2
    assert read_parts(str(tmp_path / "out")) == [{"text": "a"}, {"text": "[IP_REDACTED]"}]


@pytest.mark.parametrize("inputs, message", [
    (["absent.jsonl"], "absent.jsonl: no such file"),
    (["folder.jsonl"], "folder.jsonl: is a directory, not a file"),
    (["in.txt", "in.txt"], "in.txt: the same file as the input .*in.txt"),
    (["in.txt", "sub/../in.txt"], "sub/../in.txt: the same file as the input .*in.txt"),
    (["in.txt", "link.txt"], "link.txt: the same file as the input .*in.txt"),
    (["data.xlsx"], "unknown input format"),
])
def test_unusable_inputs(tmp_path, local_client, inputs, message):
    (tmp_path / "data.xlsx").write_bytes(b"")
    (tmp_path / "folder.jsonl").mkdir()
    (tmp_path / "sub").mkdir()
    (tmp_path / "in.txt").write_text("x\n")
    (tmp_path / "link.txt").symlink_to(tmp_path / "in.txt")
    paths = [str(tmp_path / name) for name in inputs]
    with pytest.raises(veltar_dask.JobError, match=message):
        veltar_dask.redact(paths, str(tmp_path / "out"), client=local_client)
    assert not (tmp_path / "out").exists()
