"""Cutting files into blocks of whole lines, and reading their records;
no cluster needed."""
import io
import random

import pytest

from veltar_dask import blocks
from veltar_dask.progress import Progress


def random_file(path, seed, bom, crlf, final_newline):
    rng = random.Random(seed)
    lines = ["".join(rng.choice("ab é\t") for _ in range(rng.choice([0, 1, 5, 40, 300])))
             for _ in range(rng.randint(1, 120))]
    end = "\r\n" if crlf else "\n"
    text = end.join(lines) + (end if final_newline else "")
    with open(path, "wb") as f:
        f.write((b"\xef\xbb\xbf" if bom else b"") + text.encode("utf-8"))
    return lines


def counted(planned):
    """The blocks with the line feeds before each, as the count pass gives
    them."""
    return blocks.with_newlines(planned, {b.index: blocks.count_newlines(b)
                                          for b in blocks.needs_count(planned)})


@pytest.mark.parametrize("blocksize", [1, 2, 3, 7, 64, 1000, 1 << 30])
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("read_chunk", [1, 5, 333, 1 << 20])
def test_blocks_cover_the_file_on_line_boundaries(tmp_path, monkeypatch, blocksize, seed,
                                                  read_chunk):
    # A block is read in pieces of read_chunk bytes.
    monkeypatch.setattr(blocks, "_READ_CHUNK", read_chunk)
    path = str(tmp_path / "in.txt")
    lines = random_file(path, seed, bom=seed % 2 == 0, crlf=seed % 3 == 0,
                        final_newline=seed != 1)
    with open(path, "rb") as f:
        data = f.read()
    planned = blocks.plan_file(path, "in.txt", "txt", blocksize, first_index=3)
    assert [b.index for b in planned] == list(range(3, 3 + len(planned)))
    assert planned[0].start == 0 and planned[-1].end == len(data)
    for before, after in zip(planned, planned[1:]):
        assert before.end == after.start and before.size == blocksize
    planned = counted(planned)
    for block in planned:
        assert block.newlines_before == data[:block.start].count(b"\n")
    # Every line is read once, by the block its first byte is in, under
    # its number in the file.
    spans = [blocks.span(block) for block in planned]
    assert spans[0][0] == 0 and spans[-1][1] == len(data)
    for (_, end), (start, _) in zip(spans, spans[1:]):
        assert end == start
    read = [(line, text) for block in planned
            for line, _, _, text, _ in blocks.records(block, "text")]
    assert read == list(enumerate(lines, 1))


def test_csv_is_one_block_and_keeps_quoted_line_breaks(tmp_path):
    path = tmp_path / "in.csv"
    path.write_bytes(b'\xef\xbb\xbfid,text\r\n1,"two\r\nlines"\r\n\r\n2,plain\r\n3,"a\nb\nc"\n4,x')
    planned = blocks.plan_file(str(path), "in.csv", "csv", 4)
    assert len(planned) == 1
    meta = {}
    read = [(line, record, text) for line, _, record, text, _ in
            blocks.records(planned[0], "text", meta)]
    assert meta["header"] == ["id", "text"]
    assert read == [(2, ["1", "two\r\nlines"], "two\r\nlines"), (5, ["2", "plain"], "plain"),
                    (6, ["3", "a\nb\nc"], "a\nb\nc"), (9, ["4", "x"], "x")]


@pytest.mark.parametrize("content, line, reason", [
    (b"id,body\n1,x\n", 1, "no column 'text' in the header"),
    (b'id,text\n1,x\n2,"never closed\n3,y\n', 3, "malformed CSV"),
    (b"id,t\xffext\n1,x\n", 1, "header has bytes that are not UTF-8"),
])
def test_unusable_csv(tmp_path, content, line, reason):
    path = tmp_path / "in.csv"
    path.write_bytes(content)
    with pytest.raises(blocks.BlockError) as error:
        list(blocks.records(blocks.plan_file(str(path), "in.csv", "csv", 1)[0], "text"))
    assert error.value.args[0] == line and error.value.args[1].startswith(reason)


@pytest.mark.parametrize("name, fmt", [("a.jsonl", "jsonl"), ("B.NDJSON", "jsonl"),
                                       ("c.csv", "csv"), ("d.txt", "txt"),
                                       ("e.Parquet", "parquet")])
def test_formats_from_suffix(name, fmt):
    assert blocks.input_format(name) == fmt


def test_unknown_format_is_refused():
    with pytest.raises(blocks.JobError, match="unknown input format"):
        blocks.input_format("data.xlsx")


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_draws_on_a_terminal_only():
    terminal, pipe = Terminal(), io.StringIO()
    for stream in (terminal, pipe):
        bar = Progress("redact", 4_000_000, 4, stream)
        for _ in range(4):
            bar.advance(1_000_000)
        bar.close()
    assert pipe.getvalue() == ""
    final = terminal.getvalue().rstrip("\n").rsplit("\r", 1)[-1]
    assert final == f"redact [{'#' * 30}] 100%  4.0/4.0 MB  4/4 blocks"
    assert terminal.getvalue().endswith("\n")
