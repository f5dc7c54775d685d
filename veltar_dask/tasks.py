"""What a worker does with one block.

Each function here is one task: it reads one block, runs every record
through an engine and returns a small dict of counts that the client sums.
Tasks receive only plain data; the engines are built on first use in each
worker process and kept for the life of the process, so they are never
pickled and never built per record or per block.

Dask may run a task more than once (its worker died before the result
reached the client), so every file a task writes is written under a name
unique to the attempt and renamed to its final name once whole: a repeated
attempt writes the same bytes and replaces the file atomically. A task
writes nothing once the job has given up its lease (the job failed or is
finished), so a late attempt cannot leave a part behind.
"""
import csv
import io
import json
import os
import uuid

from . import blocks as _blocks

RISK_LEVELS = ("low", "medium", "high", "critical")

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


def _publish(out_dir, lease, files):
    """Writes every (name, bytes) of `files` into `out_dir`, each whole or not
    at all. Returns False, and leaves nothing, when the lease is gone."""
    written = []
    try:
        for name, data in files:
            temporary = os.path.join(out_dir, f".{name}.{uuid.uuid4().hex}.tmp")
            written.append((temporary, name))
            with open(temporary, "wb") as f:
                f.write(data)
        if not os.path.exists(lease):
            return False
        for temporary, name in written:
            os.replace(temporary, os.path.join(out_dir, name))
        written = []
        return True
    finally:
        for temporary, _ in written:
            try:
                os.remove(temporary)
            except FileNotFoundError:
                pass


def _bad(block, line, reason, fatal=False):
    return {"index": block.index, "bad": [line, reason], "fatal": fatal}


def _rejection(block, line, reason, raw):
    return json.dumps({"file": block.name, "line": line, "reason": reason, "record": raw},
                      ensure_ascii=False)


def _csv_text(header, rows):
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)
    return buffer.getvalue().encode("utf-8")


def _finish(block, out_dir, lease, skip_bad, out, rejected, meta, summary):
    fmt = summary.pop("part_format", block.fmt)
    if fmt == "csv":
        data = _csv_text(meta["header"], out) if "header" in meta else b""
    else:
        data = _encode(out)
    files = [(part_name(block.index, fmt), data)]
    if skip_bad:
        files.append((rejected_name(block.index), _encode(rejected)))
    if not _publish(out_dir, lease, files):
        return {"index": block.index, "abandoned": True}
    summary.update(index=block.index, bytes=block.size, out=len(out), rejected=len(rejected))
    return summary


def redact_block(block, field, out_dir, lease, skip_bad):
    """Redacts the text field of every record of a block and writes the part
    in the block's format; every other field is kept."""
    redact = engine("pii").redact
    dumps = json.dumps
    fmt = block.fmt
    meta = {}
    out, rejected = [], []
    records = with_pii = 0
    categories = {}
    column = None
    try:
        for line, raw, record, text, reason in _blocks.records(block, field, meta):
            records += 1
            if reason is None:
                try:
                    result = redact(text)
                except UnicodeEncodeError:
                    reason = f"field {field!r} holds a lone surrogate"
            if reason is not None:
                if not skip_bad:
                    return _bad(block, line, reason)
                rejected.append(_rejection(block, line, reason, raw))
                continue
            if result.count:
                with_pii += 1
                for category, count in result.details:
                    categories[category] = categories.get(category, 0) + count
            if fmt == "jsonl":
                record[field] = result.redacted_text
                out.append(dumps(record, ensure_ascii=False))
            elif fmt == "txt":
                out.append(result.redacted_text)
            else:
                if column is None:
                    column = meta["header"].index(field)
                record[column] = result.redacted_text
                out.append(record)
    except _blocks.BlockError as error:
        return _bad(block, *error.args, fatal=True)
    return _finish(block, out_dir, lease, skip_bad, out, rejected, meta,
                   {"records": records, "with_pii": with_pii, "categories": categories})


def screen_block(block, field, min_risk, out_dir, lease, skip_bad):
    """Checks every record of a block with the firewall and writes those at or
    above `min_risk` with their verdict and where they came from."""
    check = engine("firewall").check
    dumps = json.dumps
    threshold = RISK_LEVELS.index(min_risk)
    rank = {level: k for k, level in enumerate(RISK_LEVELS)}
    meta = {}
    out, rejected = [], []
    records = 0
    levels = dict.fromkeys(RISK_LEVELS, 0)
    patterns = {}
    try:
        for line, raw, record, text, reason in _blocks.records(block, field, meta):
            records += 1
            if reason is None:
                try:
                    verdict = check(text)
                except UnicodeEncodeError:
                    reason = f"field {field!r} holds a lone surrogate"
            if reason is not None:
                if not skip_bad:
                    return _bad(block, line, reason)
                rejected.append(_rejection(block, line, reason, raw))
                continue
            level = verdict.risk_level
            levels[level] += 1
            matched = verdict.matched_patterns
            for name in matched:
                patterns[name] = patterns.get(name, 0) + 1
            if rank[level] >= threshold:
                if block.fmt == "csv":
                    record = dict(zip(meta["header"], record))
                out.append(dumps({"file": block.name, "line": line, "record": record,
                                  "verdict": verdict.to_dict()}, ensure_ascii=False))
    except _blocks.BlockError as error:
        return _bad(block, *error.args, fatal=True)
    return _finish(block, out_dir, lease, skip_bad, out, rejected, meta,
                   {"records": records, "risk_levels": levels, "patterns": patterns,
                    "part_format": "jsonl"})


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
