"""What a worker does with one block.

Each function here is one task: it reads one block, runs every record
through an engine and returns a small dict of counts that the client sums.
Tasks receive only plain data; the engines are built on first use in each
worker process and kept for the life of the process, so they are never
pickled and never built per record or per block.

Dask may run a task more than once (its worker died before the result
reached the client), so every file a task writes is written under a name
unique to the attempt, inside the job's lease directory, and renamed to its
final name there once whole: a repeated attempt writes the same bytes and
replaces the file atomically. The job moves the parts into the output
directory once all are there. It gives up its lease (it failed or is
finished) by renaming the lease directory away first, so a late attempt can
neither create a file nor publish one afterwards.
"""
import csv
import io
import json
import os
import uuid

from . import blocks as _blocks
from .blocks import field_span

RISK_LEVELS = ("low", "medium", "high", "critical")

_ENCODER = json.JSONEncoder(ensure_ascii=False)

_ENGINES = {}
_BUILDS = {}


def engine(kind):
    """This process's engine of a kind ("pii", "firewall" or "chain")."""
    found = _ENGINES.get(kind)
    if found is None:
        import veltar_core
        make = {"pii": veltar_core.TamoPiiScanner,
                "firewall": veltar_core.TamoFirewall,
                "chain": veltar_core.TamoHashChain}[kind]
        found = _ENGINES[kind] = make()
        _BUILDS[kind] = _BUILDS.get(kind, 0) + 1
    return found


def engine_builds():
    """How many engines of each kind this process has built."""
    return dict(_BUILDS)


def part_name(index, fmt):
    return f"part-{index:05d}.{fmt}"


def rejected_name(index):
    return f"_rejected-{index:05d}.jsonl"


def is_temporary(name):
    return name.startswith(".") and name.endswith(".tmp")


def _encode(lines):
    """The lines as UTF-8, one per line. A JSON line holding a lone surrogate
    (which JSON escapes can carry) is written with ASCII escapes instead."""
    if not lines:
        return b""
    try:
        return ("\n".join(lines) + "\n").encode("utf-8")
    except UnicodeEncodeError:
        safe = []
        for line in lines:
            try:
                line.encode("utf-8")
            except UnicodeEncodeError:
                line = json.dumps(json.loads(line))
            safe.append(line)
        return ("\n".join(safe) + "\n").encode("utf-8")


class _Files:
    """The files of one attempt of a task. Each is written in the lease
    directory under a name unique to the attempt and renamed to its final
    name once the whole task is done, and only while the job still holds its
    lease."""

    def __init__(self, out_dir, lease):
        self.out_dir = out_dir
        self.lease = lease
        self.open = {}

    def create(self, name):
        temporary = os.path.join(self.lease, f".{name}.{uuid.uuid4().hex}.tmp")
        file = open(temporary, "wb")
        self.open[name] = (temporary, file)
        return file

    def publish(self):
        """Renames every file to its final name; False, leaving nothing, when
        the lease is gone."""
        for _, file in self.open.values():
            file.close()
        if not os.path.exists(self.lease):
            self.discard()
            return False
        for name, (temporary, _) in list(self.open.items()):
            try:
                os.replace(temporary, os.path.join(self.out_dir, name))
            except FileNotFoundError:
                # The lease went away meanwhile, and what was in it: the job
                # removes whatever this attempt published before.
                self.discard()
                return False
            del self.open[name]
        return True

    def discard(self):
        for temporary, file in self.open.values():
            file.close()
            try:
                os.remove(temporary)
            except FileNotFoundError:
                pass
        self.open = {}


class _Writer:
    """Output lines (or, given a CSV header, rows) of one file, written in
    batches so that a task's memory does not grow with its block."""

    def __init__(self, file, header=None):
        self.file = file
        self.count = 0
        self.csv = None
        if header is not None:
            self.buffer = io.StringIO()
            self.csv = csv.writer(self.buffer, lineterminator="\n")
            # The csv module quotes a field holding the line terminator's
            # characters only, so a lone carriage return would go out bare
            # and end the row when read back: such rows are quoted in full.
            self.quoted = csv.writer(self.buffer, lineterminator="\n", quoting=csv.QUOTE_ALL)
            self.write_row(header)
            self.count = 0

    def write_row(self, row):
        if any("\r" in value for value in row):
            self.quoted.writerow(row)
        else:
            self.csv.writerow(row)
        self.count += 1

    def write(self, items):
        if self.csv is None:
            self.count += len(items)
            self.file.write(_encode(items))
            return
        for row in items:
            self.write_row(row)
        self.file.write(self.buffer.getvalue().encode("utf-8"))
        self.buffer.seek(0)
        self.buffer.truncate()


# Output lines written at a time: a batch's text stays under the mmap
# threshold too (see blocks._READ_CHUNK).
_BATCH = 256


def _bad(block, line, reason, fatal=False):
    return {"index": block.index, "bad": [line, reason], "fatal": fatal}


def _rejection(block, line, reason, raw):
    return json.dumps({"file": block.name, "line": line, "reason": reason, "record": raw},
                      ensure_ascii=False)


def _run(block, out_dir, lease, skip_bad, part_format, job):
    """Runs `job(block, part, rejected)` with the attempt's part and rejected
    writers, publishes the files when it returns its counts, and discards
    them when it returns a bad record or fails."""
    files = _Files(out_dir, lease)
    try:
        try:
            part = files.create(part_name(block.index, part_format))
            rejected = _Writer(files.create(rejected_name(block.index))) if skip_bad else None
        except FileNotFoundError:
            if os.path.exists(lease):
                raise
            return {"index": block.index, "abandoned": True}
        result = job(part, rejected)
        if "bad" in result:
            return result
        if not files.publish():
            return {"index": block.index, "abandoned": True}
        result.update(index=block.index, bytes=block.size,
                      rejected=rejected.count if rejected else 0)
        return result
    finally:
        files.discard()


class _Judged:
    """The records of a block with `operation` applied to each one's text
    field. Iterating yields (line, raw, record, result) for every good
    record; a bad one goes to `rejected` with its reason when `skip_bad` is
    set, and otherwise ends the iteration with `first_bad` set to (line,
    reason).
    `count` counts every record read, good or bad."""

    def __init__(self, block, field, meta, operation, skip_bad, distinct_columns=False):
        self.block, self.field, self.meta = block, field, meta
        self.distinct_columns = distinct_columns
        self.operation, self.skip_bad = operation, skip_bad
        self.count = 0
        self.rejected = []
        self.first_bad = None

    def __iter__(self):
        for line, raw, record, text, reason in _blocks.records(self.block, self.field, self.meta,
                                                                   self.distinct_columns):
            self.count += 1
            if reason is None:
                try:
                    result = self.operation(text)
                except UnicodeEncodeError:
                    reason = f"field {self.field!r} holds a lone surrogate"
            if reason is None:
                yield line, raw, record, result
            elif self.skip_bad:
                self.rejected.append(_rejection(self.block, line, reason, raw))
            else:
                self.first_bad = (line, reason)
                return


class _ParquetJudged:
    """The rows of a Parquet block with `operation` applied to each one's
    text field, row group by row group: iterating yields (number of the
    first row, table, [(position in the table, result)]) for the good rows
    of each row group, with the same handling of bad rows as _Judged.
    `schema` is the file's Arrow schema once iteration has begun."""

    def __init__(self, block, field, operation, skip_bad):
        self.block, self.field = block, field
        self.operation, self.skip_bad = operation, skip_bad
        self.count = 0
        self.rejected = []
        self.first_bad = None
        self.schema = None

    def __iter__(self):
        groups = _blocks.parquet_groups(self.block, self.field)
        self.schema = next(groups)
        arrow_type = self.schema.field(self.field).type
        for number, table, values in groups:
            good = []
            for position, value in enumerate(values):
                reason = _blocks.parquet_reason(self.field, value, arrow_type)
                if reason is None:
                    try:
                        good.append((position, self.operation(value)))
                        continue
                    except UnicodeEncodeError:
                        reason = f"field {self.field!r} holds a lone surrogate"
                if not self.skip_bad:
                    self.count += position + 1
                    self.first_bad = (number + position, reason)
                    return
                self.rejected.append(_rejection(self.block, number + position, reason,
                                                _blocks.parquet_row(table, position)))
            self.count += len(values)
            yield number, table, good


def _write_parquet(file, schema):
    import pyarrow.parquet
    return pyarrow.parquet.ParquetWriter(file, schema)


def _redact_parquet(block, field, part, rejects, skip_bad):
    """The Parquet part of a block: its rows, every column and the file's
    schema (metadata included) kept, with the text field redacted; rows
    left out only when they are bad and skipped."""
    import pyarrow
    records = _ParquetJudged(block, field, engine("pii").redact, skip_bad)
    writer = None
    written = with_pii = 0
    categories = {}
    try:
        for _, table, good in records:
            if writer is None:
                writer = _write_parquet(part, records.schema)
                column = records.schema.get_field_index(field)
                target = records.schema.field(column)
            texts = []
            for _, result in good:
                texts.append(result.redacted_text)
                if result.count:
                    with_pii += 1
                    for category, count in result.details:
                        categories[category] = categories.get(category, 0) + count
            if len(good) < table.num_rows:
                table = table.take(pyarrow.array([position for position, _ in good],
                                                 pyarrow.int64()))
            try:
                redacted = pyarrow.array(texts, type=target.type)
            except (pyarrow.ArrowException, TypeError):
                redacted = pyarrow.array(texts, type=pyarrow.string()).cast(target.type)
            writer.write_table(table.set_column(column, target, redacted))
            written += table.num_rows
        if writer is None:
            # No row groups in the block: a part of the schema and no rows.
            writer = _write_parquet(part, records.schema)
    finally:
        # Closed on every path, so that no writer is left to finish a file
        # that the attempt has discarded.
        if writer is not None:
            writer.close()
    if records.first_bad is not None:
        return _bad(block, *records.first_bad)
    if rejects is not None:
        rejects.write(records.rejected)
    return {"records": records.count, "out": written, "with_pii": with_pii,
            "categories": categories}


def _screen_parquet(block, field, min_risk, writer, rejects, skip_bad):
    check = engine("firewall").check
    encode = _ENCODER.encode
    threshold = RISK_LEVELS.index(min_risk)
    rank = {level: k for k, level in enumerate(RISK_LEVELS)}
    levels = dict.fromkeys(RISK_LEVELS, 0)
    patterns = {}
    name = encode(block.name)
    records = _ParquetJudged(block, field, check, skip_bad)
    for number, table, good in records:
        out = []
        for position, verdict in good:
            level = verdict.risk_level
            levels[level] += 1
            for pattern in verdict.matched_patterns:
                patterns[pattern] = patterns.get(pattern, 0) + 1
            if rank[level] >= threshold:
                record = encode(_blocks.parquet_row(table, position))
                out.append(f'{{"file": {name}, "line": {number + position}, '
                           f'"record": {record}, "verdict": {encode(verdict.to_dict())}}}')
        writer.write(out)
    if records.first_bad is not None:
        return _bad(block, *records.first_bad)
    if rejects is not None:
        rejects.write(records.rejected)
    return {"records": records.count, "out": writer.count, "risk_levels": levels,
            "patterns": patterns}


def redact_block(block, field, out_dir, lease, skip_bad):
    """Redacts the text field of every record of a block and writes the part
    in the block's format; every other field is kept."""
    if block.fmt == "parquet":
        return _run(block, out_dir, lease, skip_bad, "parquet",
                    lambda part, rejects: _redact_parquet(block, field, part, rejects, skip_bad))

    def job(part, rejects):
        redact = engine("pii").redact
        encode = _ENCODER.encode
        fmt = block.fmt
        meta = {}
        writer = None if fmt == "csv" else _Writer(part)
        out = []
        with_pii = 0
        categories = {}
        column = None
        records = _Judged(block, field, meta, redact, skip_bad)
        try:
            for line, raw, record, result in records:
                if result.count:
                    with_pii += 1
                    for category, count in result.details:
                        categories[category] = categories.get(category, 0) + count
                if fmt == "jsonl":
                    # The line goes out as it came in (number tokens, key
                    # order, escapes) but for the text field's value.
                    if result.count:
                        start, end = field_span(raw, field)
                        raw = raw[:start] + encode(result.redacted_text) + raw[end:]
                    out.append(raw)
                elif fmt == "txt":
                    out.append(result.redacted_text)
                else:
                    if writer is None:
                        writer = _Writer(part, meta["header"])
                        column = meta["header"].index(field)
                    record[column] = result.redacted_text
                    out.append(record)
                if len(out) >= _BATCH:
                    writer.write(out)
                    out = []
        except _blocks.BlockError as error:
            return _bad(block, *error.args, fatal=True)
        if records.first_bad is not None:
            return _bad(block, *records.first_bad)
        if writer is None and "header" in meta:
            writer = _Writer(part, meta["header"])
        if writer is not None:
            writer.write(out)
        if rejects is not None:
            rejects.write(records.rejected)
        return {"records": records.count, "out": writer.count if writer else 0,
                "with_pii": with_pii, "categories": categories}

    return _run(block, out_dir, lease, skip_bad, block.fmt, job)


def screen_block(block, field, min_risk, out_dir, lease, skip_bad):
    """Checks every record of a block with the firewall and writes those at or
    above `min_risk` with their verdict and where they came from, as JSON
    Lines whatever the input's format."""
    if block.fmt == "parquet":
        return _run(block, out_dir, lease, skip_bad, "jsonl",
                    lambda part, rejects: _screen_parquet(block, field, min_risk, _Writer(part),
                                                          rejects, skip_bad))

    def job(part, rejects):
        check = engine("firewall").check
        encode = _ENCODER.encode
        threshold = RISK_LEVELS.index(min_risk)
        rank = {level: k for k, level in enumerate(RISK_LEVELS)}
        meta = {}
        writer = _Writer(part)
        out = []
        levels = dict.fromkeys(RISK_LEVELS, 0)
        patterns = {}
        records = _Judged(block, field, meta, check, skip_bad, distinct_columns=True)
        try:
            for line, raw, record, verdict in records:
                level = verdict.risk_level
                levels[level] += 1
                for name in verdict.matched_patterns:
                    patterns[name] = patterns.get(name, 0) + 1
                if rank[level] >= threshold:
                    # A JSON record goes out as the line it was read from,
                    # which decoded without loss.
                    if block.fmt == "csv":
                        record = encode(dict(zip(meta["header"], record)))
                    elif block.fmt == "jsonl":
                        record = raw
                    else:
                        record = encode(record)
                    out.append(f'{{"file": {encode(block.name)}, "line": {line}, '
                               f'"record": {record}, "verdict": {encode(verdict.to_dict())}}}')
                    if len(out) >= _BATCH:
                        writer.write(out)
                        out = []
        except _blocks.BlockError as error:
            return _bad(block, *error.args, fatal=True)
        if records.first_bad is not None:
            return _bad(block, *records.first_bad)
        writer.write(out)
        if rejects is not None:
            rejects.write(records.rejected)
        return {"records": records.count, "out": writer.count, "risk_levels": levels,
                "patterns": patterns}

    return _run(block, out_dir, lease, skip_bad, "jsonl", job)


def count_block(block):
    """The number of line feeds in a block's byte range."""
    return {"newlines": _blocks.count_newlines(block)}


def verify_block(block):
    """The (hash, previous_hash) links of a block of audit records: their
    count, the first pair, the last hash and `verify_chain` of the block."""
    pairs = []
    lines = []
    try:
        for line, _, record, _, reason in _blocks.records(block, "hash"):
            if reason is None:
                previous = record.get("previous_hash")
                if type(previous) is not str:
                    reason = ("no field 'previous_hash'" if "previous_hash" not in record else
                              f"field 'previous_hash' is {_blocks.json_type(previous)}, not a string")
            if reason is not None:
                return _bad(block, line, reason)
            pairs.append((record["hash"], previous))
            lines.append(line)
    except _blocks.BlockError as error:
        return _bad(block, *error.args, fatal=True)
    try:
        result = engine("chain").verify_chain(pairs)
    except UnicodeEncodeError:
        for line, pair in zip(lines, pairs):
            try:
                pair[0].encode("utf-8"), pair[1].encode("utf-8")
            except UnicodeEncodeError:
                return _bad(block, line, "a hash holds a lone surrogate")
        raise
    return {"index": block.index, "bytes": block.size, "records": len(pairs),
            "first": pairs[0] if pairs else None, "last": pairs[-1][0] if pairs else None,
            "result": result}


def probe(paths, out_dir):
    """What keeps this worker from running a job: a package it cannot
    import, an input it cannot read, an output directory it cannot write.
    Returns a list of problems, empty when there are none."""
    problems = []
    for module in ("veltar_core", "veltar_dask"):
        try:
            __import__(module)
        except Exception as error:
            problems.append(f"cannot import {module} ({type(error).__name__}: {error})")
    for path in paths:
        if not os.path.isfile(path) or not os.access(path, os.R_OK):
            problems.append(f"cannot read input {path}")
    if out_dir is not None and not (os.path.isdir(out_dir) and os.access(out_dir, os.W_OK)):
        problems.append(f"cannot write to output directory {out_dir}")
    return problems
