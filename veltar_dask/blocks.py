"""Input files cut into blocks of whole records, and the records of a block.

A block is a byte range of one file, planned from the file's size alone:
the client reads no input (of a Parquet file, only the footer). A block
holds the lines that start inside its range: a worker reading it starts
after the first line feed at or after the byte before the range (at the
file's start for the first block) and reads on to the first line feed at or
after the range's last byte. Line numbers count over the whole file from
1; a block learns the number of line feeds before its range from a count
pass over the earlier blocks, run on the workers before the work
(`count_newlines`).

JSON Lines and text files are cut so, and one large file spreads over the
workers. A Parquet file is cut at row groups instead: a block holds
consecutive row groups (`row_groups`) of about the block size, planned from
the file's footer, and numbers its rows from `rows_before` + 1. A CSV file
is never cut: a quoted field may hold line breaks, so a line feed at a byte
offset need not end a record, and each CSV file is one block (split a large
CSV into several files to spread it).

Lines end at a line feed; a carriage return before it is dropped, so LF and
CRLF files read alike. A UTF-8 byte-order mark at the start of a file is
skipped. In JSON Lines, lines holding only the white space JSON allows
between tokens (space, tab, carriage return) are not records; a record
whose objects name a key twice, or nested deeper than NESTING_LIMIT, is
malformed.

A Parquet record is a row; its text field is a column of strings, and a
null or any other value there makes the record malformed.

This module imports neither Dask nor veltar_core: workers and the client
both use it.
"""
import codecs
import csv
import dataclasses
import json
import math
import os
import re
import sys

from .errors import JobError

FORMATS = {".jsonl": "jsonl", ".ndjson": "jsonl", ".csv": "csv", ".txt": "txt",
           ".parquet": "parquet"}

_BOM = codecs.BOM_UTF8
# Pieces stay well under glibc's mmap threshold: Dask starts its workers with
# MALLOC_TRIM_THRESHOLD_ set, which fixes that threshold at 128 KiB, and
# every larger buffer would then be mapped and unmapped anew, page by page.
_READ_CHUNK = 1 << 16
# Deeper records are malformed: the decoder recurses once per level.
NESTING_LIMIT = 512
_JSON_SPACE = " \t\r"
_NOT_UTF8 = "bytes that are not UTF-8"
_SURROGATE = re.compile("[\udc80-\udcff]")
_JSON_TYPES = {dict: "an object", list: "an array", int: "a number",
               float: "a number", bool: "a boolean", type(None): "null"}


@dataclasses.dataclass(frozen=True)
class Block:
    index: int       # position among all blocks of a job, in input order
    path: str        # absolute path, as the workers open it
    name: str        # the path as the caller gave it, for messages and output
    fmt: str         # "jsonl", "csv", "txt" or "parquet"
    start: int
    end: int
    newlines_before: int = 0  # line feeds in the file before `start`
    row_groups: tuple = ()    # Parquet: the row groups the block holds
    rows_before: int = 0      # Parquet: rows in the file before them

    @property
    def size(self):
        return self.end - self.start


def input_format(path):
    """The format of an input file, from its suffix."""
    fmt = FORMATS.get(os.path.splitext(path)[1].lower())
    if fmt is None:
        raise JobError(f"{path}: unknown input format (expected one of "
                       f"{', '.join(sorted(FORMATS))})")
    return fmt


def plan_file(path, name, fmt, blocksize, first_index=0, field=None, distinct_columns=False):
    """Cut one file into blocks of `blocksize` bytes (the last one may be
    shorter) from its size alone; a CSV file is one block. A Parquet file is
    cut at row groups, from its footer (see `plan_parquet`)."""
    if fmt == "parquet":
        return plan_parquet(path, name, blocksize, first_index, field, distinct_columns)
    size = os.path.getsize(path)
    if fmt == "csv" or size <= blocksize:
        return [Block(first_index, path, name, fmt, 0, size)]
    starts = range(0, size, blocksize)
    return [Block(first_index + k, path, name, fmt, start, min(start + blocksize, size))
            for k, start in enumerate(starts)]


def plan(inputs, blocksize):
    """Blocks of all inputs, in input order. `inputs` are (path, name)."""
    blocks = []
    for path, name in inputs:
        blocks += plan_file(path, name, input_format(path), blocksize, len(blocks))
    return blocks


def _parquet_error(name, error):
    return JobError(f"{name}: not a readable Parquet file ({type(error).__name__}: {error})")


def parquet_columns(schema, name, field, distinct_columns):
    """Checks that the Arrow schema of a Parquet file names `field` once
    (with `distinct_columns`, every column once)."""
    names = schema.names
    if field not in names:
        raise JobError(f"{name}: no column {field!r} in the Parquet schema")
    twice = [column for k, column in enumerate(names) if column in names[:k]]
    if field in twice or (distinct_columns and twice):
        raise JobError(f"{name}: the Parquet schema names column "
                       f"{field if field in twice else twice[0]!r} twice")


def plan_parquet(path, name, blocksize, first_index=0, field=None, distinct_columns=False):
    """Blocks of consecutive row groups of a Parquet file, each of about
    `blocksize` compressed bytes (at least one row group; one block without
    row groups for a file that has none). Only the file's footer is read.
    Their byte ranges share out the file's size for progress and counts."""
    import pyarrow
    import pyarrow.parquet
    try:
        metadata = pyarrow.parquet.read_metadata(path)
        schema = metadata.schema.to_arrow_schema()
    except (OSError, pyarrow.ArrowException) as error:
        raise _parquet_error(name, error) from None
    if field is not None:
        parquet_columns(schema, name, field, distinct_columns)
    size = os.path.getsize(path)
    groups = []  # (row groups, rows, compressed bytes) of each block
    rows_before = 0
    for index in range(metadata.num_row_groups):
        group = metadata.row_group(index)
        compressed = sum(group.column(k).total_compressed_size for k in range(group.num_columns))
        if not groups or groups[-1][2] + compressed > blocksize:
            groups.append(([], 0, 0))
        members, rows, total = groups[-1]
        groups[-1] = (members + [index], rows + group.num_rows, total + compressed)
    if not groups:
        return [Block(first_index, path, name, "parquet", 0, size)]
    blocks = []
    start = 0
    for k, (members, rows, total) in enumerate(groups):
        end = size if k + 1 == len(groups) else min(start + total, size)
        blocks.append(Block(first_index + k, path, name, "parquet", start, end,
                            row_groups=tuple(members), rows_before=rows_before))
        start = end
        rows_before += rows
    return blocks


def parquet_groups(block, field):
    """The Arrow schema of a Parquet block's file, then (number of the first
    row, table, values of column `field`) for each of its row groups."""
    import pyarrow.parquet
    file = pyarrow.parquet.ParquetFile(block.path)
    yield file.schema_arrow
    number = block.rows_before + 1
    for group in block.row_groups:
        table = file.read_row_group(group)
        yield number, table, table.column(field).to_pylist()
        number += table.num_rows


def parquet_reason(field, value, arrow_type):
    """None for a good text value of a Parquet row, else why it is not."""
    if type(value) is str:
        return None
    if value is None:
        return f"field {field!r} is null, not a string"
    return f"field {field!r} is {arrow_type}, not a string"


def jsonable(value):
    """A value of a Parquet row as JSON can hold it: bytes decoded (invalid
    UTF-8 as backslash escapes), dates and times in ISO 8601, non-finite
    floats and other values (decimals, durations) as their text."""
    if value is None or type(value) in (str, int, bool):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, dict):
        return {str(key): jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(item) for item in value]
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return str(value)


def parquet_row(table, position):
    """Row `position` of a table, as a JSON-ready object of its columns."""
    return jsonable(table.slice(position, 1).to_pylist()[0])


def count_newlines(block):
    """The number of line feeds in the block's byte range."""
    count = 0
    buffer = bytearray(_READ_CHUNK)
    with open(block.path, "rb", buffering=0) as f:
        f.seek(block.start)
        left = block.size
        while left:
            got = f.readinto(memoryview(buffer)[:min(left, len(buffer))])
            if not got:
                raise OSError(f"{block.name}: file changed while the job ran "
                              f"(it ends before byte {block.end})")
            count += buffer.count(b"\n", 0, got)
            left -= got
    return count


def with_newlines(blocks, counts):
    """The blocks with their `newlines_before`, given `counts[index]`, the
    line feeds in each block's range, for every block followed by another
    of the same file."""
    placed = []
    before = 0
    for k, block in enumerate(blocks):
        if block.fmt == "parquet":
            placed.append(block)
            continue
        if block.start == 0:
            before = 0
        placed.append(dataclasses.replace(block, newlines_before=before))
        if k + 1 < len(blocks) and blocks[k + 1].path == block.path and blocks[k + 1].start:
            before += counts[block.index]
    return placed


def needs_count(blocks):
    """The blocks whose line feeds the count pass must count."""
    return [block for block, after in zip(blocks, blocks[1:])
            if after.path == block.path and after.start and block.fmt != "parquet"]


def _read(f, size):
    # Never fewer bytes than a byte-order mark, so that one is seen whole.
    return f.read(max(size, len(_BOM)))


def _chunks(block):
    """Yields the number of the block's first line, then the block's lines
    in pieces of whole lines of about _READ_CHUNK bytes (or one longer line;
    the last piece may lack its line feed), without the file's byte-order
    mark. Reading piece by piece keeps a task's memory small and its working
    set in cache, whatever the block size."""
    with open(block.path, "rb") as f:
        if block.start == 0:
            pending = _read(f, _READ_CHUNK)
            pos = 0
            if pending.startswith(_BOM):
                pending = pending[len(_BOM):]
                pos = len(_BOM)
            yield 1
        else:
            # The block's first line starts after the first line feed at or
            # after the byte before its range.
            pos = block.start - 1
            f.seek(pos)
            while True:
                pending = _read(f, _READ_CHUNK)
                if not pending:
                    yield 0
                    return
                feed = pending.find(b"\n")
                if feed >= 0:
                    break
                pos += len(pending)
            yield block.newlines_before + (1 if pos + feed == block.start - 1 else 2)
            pos += feed + 1
            pending = pending[feed + 1:]
            if pos >= block.end:
                return
        carry = []      # the start of a line longer than the pieces read so far
        while True:
            if not pending:
                pending = _read(f, _READ_CHUNK)
                if not pending:
                    break
            # The last line is the one holding the range's last byte.
            feed = pending.find(b"\n", max(block.end - 1 - pos, 0))
            if feed >= 0:
                carry.append(pending[:feed + 1])
                yield b"".join(carry)
                return
            cut = pending.rfind(b"\n") + 1
            if cut:
                carry.append(pending[:cut])
                yield b"".join(carry)
                carry = [pending[cut:]]
            else:
                carry.append(pending)
            pos += len(pending)
            pending = b""
        if any(carry):
            yield b"".join(carry)


def span(block):
    """The byte range of the lines the block holds: what its reader reads
    (byte-order mark included). Reads the file; for checks and tests."""
    with open(block.path, "rb") as f:
        data = f.read()
    if block.start == 0:
        start = 0
    else:
        feed = data.find(b"\n", block.start - 1)
        start = len(data) if feed < 0 else feed + 1
        if start >= block.end:
            return start, start
    feed = data.find(b"\n", max(block.end - 1, start))
    return start, len(data) if feed < 0 else feed + 1


def _batches(block):
    """(number of its first line, lines) for every piece of the block. A
    line is a str without its line end, or the bytes of a line that is not
    UTF-8."""
    pieces = _chunks(block)
    number = next(pieces)
    for data in pieces:
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        if text is not None:
            lines = text.split("\n")
            if "\r" in text:
                lines = [line[:-1] if line.endswith("\r") else line for line in lines]
        else:
            lines = []
            for line in data.split(b"\n"):
                try:
                    line = line.decode("utf-8")
                    lines.append(line[:-1] if line.endswith("\r") else line)
                except UnicodeDecodeError:
                    lines.append(line)
        if data.endswith(b"\n"):
            lines.pop()
        yield number, lines
        number += len(lines)


def json_type(value):
    return _JSON_TYPES.get(type(value), type(value).__name__)


class _Malformed(ValueError):
    """A record that parses but cannot be taken as one record."""


def _unique_keys(pairs):
    record = dict(pairs)
    if len(record) != len(pairs):
        seen = set()
        for key, _ in pairs:
            if key in seen:
                raise _Malformed(f"key {key!r} appears twice in one object")
            seen.add(key)
    return record


def _not_json(constant):
    raise _Malformed(f"{constant} is not a JSON value")


# parse_constant turns away NaN and Infinity, which Python's json accepts.
_DECODER = json.JSONDecoder(object_pairs_hook=_unique_keys, parse_constant=_not_json)
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')
_BRACKET = re.compile(r"[\[\]{}]")


def _too_deep(line):
    """Whether the JSON text nests arrays and objects deeper than
    NESTING_LIMIT; linear in the line's length."""
    if len(line) <= NESTING_LIMIT or line.count("[") + line.count("{") <= NESTING_LIMIT:
        return False
    depth = 0
    for bracket in _BRACKET.findall(_STRING.sub("", line)):
        depth += 1 if bracket in "[{" else -1
        if depth > NESTING_LIMIT:
            return True
    return False


def field_span(line, field):
    """(start, end) of the value of the top-level key `field` in `line`, a
    JSON object that decodes and names each key once."""
    scan = _DECODER.scan_once
    at = line.index("{") + 1
    while True:
        at = line.index('"', at)
        key, at = json.decoder.scanstring(line, at + 1)
        at = line.index(":", at) + 1
        while line[at] in " \t\r\n":
            at += 1
        _, end = scan(line, at)
        if key == field:
            return at, end
        at = end


def records(block, field, meta=None, distinct_columns=False):
    """The records of a block, in order, as tuples
    (line, raw, record, text, reason):
    - line: the number of the line the record starts on;
    - raw: the record as read, for the rejected records file;
    - record: the parsed record (a dict for JSON Lines, the list of fields for
      CSV, the line for text);
    - text: the value of the text field, a str;
    - reason: None for a good record, else why it is malformed (record and
      text are then None).
    A CSV file without a header, a header that lacks `field` or names it
    twice (with `distinct_columns`, names any column twice), or CSV quoting
    that does not parse makes the whole block unusable: `records` raises
    BlockError. A CSV row with more fields than the header is malformed.
    For CSV, the header row is put in `meta["header"]` when `meta` is a
    dict."""
    if block.fmt == "csv":
        yield from _csv_records(block, field, meta, distinct_columns)
        return
    is_json = block.fmt == "jsonl"
    decode = _DECODER.decode
    for number, lines in _batches(block):
        for line in lines:
            if type(line) is bytes:
                yield number, line.decode("utf-8", "backslashreplace"), None, None, _NOT_UTF8
            elif not is_json:
                yield number, line, line, line, None
            elif line and (line[0] not in _JSON_SPACE or line.strip(_JSON_SPACE)):
                try:
                    if _too_deep(line):
                        raise _Malformed(f"nested deeper than {NESTING_LIMIT} levels")
                    record = decode(line)
                except _Malformed as error:
                    yield number, line, None, None, str(error)
                    number += 1
                    continue
                except ValueError as error:
                    yield number, line, None, None, _json_error(error)
                    number += 1
                    continue
                if type(record) is not dict:
                    reason = f"not a JSON object but {json_type(record)}"
                    yield number, line, None, None, reason
                else:
                    text = record.get(field, _MISSING)
                    if type(text) is str:
                        yield number, line, record, text, None
                    elif text is _MISSING:
                        yield number, line, None, None, f"no field {field!r}"
                    else:
                        reason = f"field {field!r} is {json_type(text)}, not a string"
                        yield number, line, None, None, reason
            number += 1


def _json_error(error):
    reason = f"invalid JSON: {getattr(error, 'msg', error)}"
    if hasattr(error, "colno"):
        # Some messages end in " at", naming where the faulty token starts.
        reason += f"{'' if reason.endswith(' at') else ' at'} column {error.colno}"
    return reason


class BlockError(Exception):
    """A block that cannot be read as records at all; args (line, reason)."""


_MISSING = object()


def _csv_rows(block):
    """(start line, fields, has undecodable bytes) of every non-empty row.
    The file is read as a stream: bytes that are not UTF-8 become lone
    surrogates, which valid UTF-8 never decodes to."""
    # Only line feeds end lines, as in the other formats; the csv module
    # still takes a CRLF as one line end and keeps quoted line breaks. A
    # field is bounded by its file, not by the csv module's default limit
    # (raised, never lowered, process-wide: the limit is global).
    if csv.field_size_limit() < _FIELD_LIMIT:
        csv.field_size_limit(_FIELD_LIMIT)
    with open(block.path, encoding="utf-8-sig", errors="surrogateescape", newline="\n") as f:
        reader = csv.reader(f, strict=True)
        seen = 0
        while True:
            start = seen + 1
            try:
                row = next(reader)
            except StopIteration:
                return
            except csv.Error as error:
                raise BlockError(start, f"malformed CSV: {error}") from None
            seen = reader.line_num
            if not row:
                continue
            bad = any(map(_SURROGATE.search, row))
            yield start, row, bad


_FIELD_LIMIT = sys.maxsize


def _csv_records(block, field, meta, distinct_columns):
    header = None
    for start, row, bad in _csv_rows(block):
        if header is None:
            if bad:
                raise BlockError(start, f"header has {_NOT_UTF8}")
            if field not in row:
                raise BlockError(start, f"no column {field!r} in the header")
            twice = [name for k, name in enumerate(row) if name in row[:k]]
            if field in twice or (distinct_columns and twice):
                name = field if field in twice else twice[0]
                raise BlockError(start, f"the header names column {name!r} twice")
            header = row
            column = row.index(field)
            if meta is not None:
                meta["header"] = header
            continue
        if bad:
            raw = [value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
                   for value in row]
            yield start, raw, None, None, _NOT_UTF8
        elif len(row) <= column:
            yield start, row, None, None, f"no field {field!r}"
        elif len(row) > len(header):
            reason = f"{len(row)} fields where the header names {len(header)}"
            yield start, row, None, None, reason
        else:
            yield start, row, row, row[column], None
    if header is None:
        raise BlockError(1, f"no column {field!r}: the file has no header")
