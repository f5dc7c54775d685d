"""Benchmark rows of streaming redaction (veltar_stream).

1 MB of prose with PII is fed to a PiiRedactionStream in 16-byte and in 4 KB
chunks and timed against one TamoPiiScanner.redact of the whole text; the
largest hold-back (`pending` after a feed) is measured on that prose and on
a service log. Targets: 4 KB chunks within 1.5x of the whole-text time;
16-byte chunks at most 2 us per chunk beyond their share of it.

`stream_rows()` runs the rows and returns them as dicts; run on its own, this
file prints them (PYTHONPATH must reach the built veltar_core and
veltar_stream, as for bench/run.py).
"""
import gc
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import inputs  # noqa: E402
import veltar_core  # noqa: E402
from veltar_stream import PiiRedactionStream, hold_back_limits  # noqa: E402

CHUNK_SIZES = (16, 4 * inputs.KB)
TARGET_RATIO_4KB = 1.5
TARGET_EXTRA_US_16B = 2.0
OPEN_RUN = re.compile(r"[a-zA-Z0-9._%+\-@]*\Z")


def service_log(size, seed):
    """A service log of exactly `size` bytes: timestamps, levels, hosts,
    users' addresses, request ids, durations and now and then a card or a
    phone number that slipped into a message."""
    rng = random.Random(f"log:{seed}")
    levels = ["INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"]
    lines, length = [], 0
    while length < size:
        stamp = (f"2026-12-{rng.randint(1, 28):02d}T{rng.randint(0, 23):02d}:"
                 f"{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}.{rng.randint(0, 999):03d}Z")
        host = ".".join(str(rng.randint(0, 255)) for _ in range(4))
        user = f"{rng.choice(['ana', 'bo', 'chen', 'dev'])}{rng.randint(1, 99)}@example.com"
        line = (f"{stamp} {rng.choice(levels)} req={rng.randrange(16**12):012x} host={host} "
                f"user={user} status={rng.choice([200, 200, 204, 404, 500])} "
                f"took={rng.randint(1, 5000)}ms")
        if rng.random() < 0.05:
            line += f" note=\"call {rng.randint(200, 999)}-{rng.randint(100, 999)}-{rng.randint(1000, 9999)}\""
        lines.append(line)
        length += len(line) + 1
    return inputs._fit("\n".join(lines) + "\n", size)


def prose_with_pii(size, seed):
    """Real English of exactly `size` bytes with a sentence holding PII (an
    address, a phone number, a card, an IP) after about one paragraph in
    three."""
    rng = random.Random(f"stream-prose:{seed}")
    out = []
    for paragraph in inputs.english(size, seed).split("\n\n"):
        out.append(paragraph)
        if rng.random() < 0.3:
            user = rng.choice(["jane.doe", "omar", "li.wei", "ana_m", "kofi+news"])
            out.append(rng.choice([
                f"Write to {user}@example.com or call 555-{rng.randint(100, 999)}-{rng.randint(1000, 9999)}.",
                f"The card 4111 1111 1111 {rng.randint(1000, 9999)} was charged from 10.{rng.randint(0, 255)}.0.{rng.randint(1, 254)}.",
                f"Refunds go to DE89 3704 0044 0532 0130 00; SSN 123-45-{rng.randint(1000, 9999)} is on file.",
            ]))
    return inputs._fit("\n\n".join(out), size)


def cut(text, size):
    """`text` cut into chunks of `size` UTF-8 bytes, moved to character starts."""
    raw = text.encode("utf-8")
    chunks, start = [], 0
    while start < len(raw):
        end = min(len(raw), start + size)
        while end < len(raw) and (raw[end] & 0xC0) == 0x80:
            end += 1
        chunks.append(raw[start:end].decode("utf-8"))
        start = end
    return chunks


def feed(chunks):
    """The pieces a consumer would pass on as they come."""
    stream = PiiRedactionStream()
    out = [stream.feed(chunk) for chunk in chunks]
    out.append(stream.finish())
    return out


def largest_hold_back(chunks):
    """The most characters held after any feed, and the most held beyond the
    open run at that point."""
    stream = PiiRedactionStream()
    fed, most, beyond = "", 0, 0
    for chunk in chunks:
        stream.feed(chunk)
        fed = fed[-4096:] + chunk
        most = max(most, stream.pending)
        beyond = max(beyond, stream.pending - len(OPEN_RUN.search(fed).group()))
    stream.finish()
    return most, beyond


def _time(thunks, rounds):
    """Best wall-clock and thread CPU seconds of each thunk over interleaved rounds."""
    best = {name: [float("inf"), float("inf")] for name in thunks}
    gc.collect()
    gc.disable()
    try:
        for name, thunk in thunks.items():
            thunk()
        for _ in range(rounds):
            for name, thunk in thunks.items():
                cpu, start = time.thread_time(), time.perf_counter()
                thunk()
                wall, cpu = time.perf_counter() - start, time.thread_time() - cpu
                best[name] = [min(best[name][0], wall), min(best[name][1], cpu)]
    finally:
        gc.enable()
    return best


def stream_rows(seed=20261212, rounds=9):
    """Runs the streaming rows; returns a list of dicts, one per row."""
    prose = prose_with_pii(inputs.MB, seed)
    log = service_log(inputs.MB, seed)
    scanner = veltar_core.TamoPiiScanner()
    expected = scanner.redact(prose).redacted_text
    chunked = {size: cut(prose, size) for size in CHUNK_SIZES}
    for size, chunks in chunked.items():
        if "".join(feed(chunks)) != expected:
            raise AssertionError(f"streaming in {size}-byte chunks differs from redact")
    # Both sides hand their text to Python: the stream its pieces as str, the
    # whole-text redaction its redacted_text (converted when it is read).
    thunks = {"whole": lambda: scanner.redact(prose).redacted_text}
    for size, chunks in chunked.items():
        thunks[size] = lambda chunks=chunks: feed(chunks)
    # For scale: one whole-text redaction per 4 KB chunk, which no stream
    # can undercut (the chunks are redacted separately, so not exactly).
    big = chunked[max(CHUNK_SIZES)]
    thunks["per chunk"] = lambda: [scanner.redact(chunk).redacted_text for chunk in big]
    best = _time(thunks, rounds)
    whole_wall, whole_cpu = best["whole"]

    rows = [{"row": "redact whole text", "input": "prose 1 MB", "seconds": whole_wall,
             "cpu_seconds": whole_cpu},
            {"row": f"redact each {max(CHUNK_SIZES)}-byte chunk alone", "input": "prose 1 MB",
             "seconds": best["per chunk"][0], "cpu_seconds": best["per chunk"][1],
             "ratio": best["per chunk"][0] / whole_wall, "cpu_ratio": best["per chunk"][1] / whole_cpu,
             "extra_us_per_chunk": (best["per chunk"][0] - whole_wall) / len(big) * 1e6,
             "cpu_extra_us_per_chunk": (best["per chunk"][1] - whole_cpu) / len(big) * 1e6}]
    for size, chunks in chunked.items():
        wall, cpu = best[size]
        row = {"row": f"stream in {size}-byte chunks", "input": "prose 1 MB", "chunks": len(chunks),
               "seconds": wall, "cpu_seconds": cpu, "ratio": wall / whole_wall,
               "cpu_ratio": cpu / whole_cpu,
               "extra_us_per_chunk": (wall - whole_wall) / len(chunks) * 1e6,
               "cpu_extra_us_per_chunk": (cpu - whole_cpu) / len(chunks) * 1e6}
        if size >= 4 * inputs.KB:
            row["target"] = f"ratio <= {TARGET_RATIO_4KB}"
            row["met"] = row["ratio"] <= TARGET_RATIO_4KB
            row["cpu_met"] = row["cpu_ratio"] <= TARGET_RATIO_4KB
        else:
            row["target"] = f"extra <= {TARGET_EXTRA_US_16B} us per chunk"
            row["met"] = row["extra_us_per_chunk"] <= TARGET_EXTRA_US_16B
            row["cpu_met"] = row["cpu_extra_us_per_chunk"] <= TARGET_EXTRA_US_16B
        rows.append(row)
    limit = sum(hold_back_limits().values())
    for name, text in (("prose 1 MB", prose), ("service log 1 MB", log)):
        most, beyond = largest_hold_back(cut(text, 16))
        rows.append({"row": "largest hold-back, 16-byte chunks", "input": name,
                     "pending_chars": most, "beyond_open_run": beyond,
                     "target": f"beyond open run <= {limit}", "met": beyond <= limit})
    return rows


def main():
    for row in stream_rows():
        figures = []
        if "seconds" in row:
            figures.append(f"{row['seconds'] * 1e3:8.2f} ms (cpu {row['cpu_seconds'] * 1e3:.2f} ms)")
        if "ratio" in row:
            figures.append(f"{row['ratio']:5.2f}x whole, {row['extra_us_per_chunk']:+.2f} us/chunk "
                           f"(cpu {row['cpu_ratio']:.2f}x, {row['cpu_extra_us_per_chunk']:+.2f} us/chunk)")
        if "pending_chars" in row:
            figures.append(f"{row['pending_chars']} chars held at most, "
                           f"{row['beyond_open_run']} beyond the open run")
        if "target" in row:
            verdict = "met" if row["met"] else "MISSED"
            if "cpu_met" in row:
                verdict += f", on cpu time {'met' if row['cpu_met'] else 'MISSED'}"
            figures.append(f"[{row['target']}: {verdict}]")
        print(f"{row['row']:<36} {row['input']:<17} " + "  ".join(figures))


if __name__ == "__main__":
    main()


def rows():
    """The rows as finished results for the suite's report (bench/run.py)."""
    out = []
    for row in stream_rows():
        item = {key: value for key, value in row.items() if key not in ("row", "target", "met", "cpu_met")}
        item.update(op=row["row"], input=row["input"])
        if "pending_chars" in row:
            limit = sum(hold_back_limits().values())
            item.update(figure=row["beyond_open_run"], unit="chars",
                        what="largest hold-back beyond the open run",
                        targets=[{"figure": "beyond_open_run", "comparison": "<=", "threshold": limit,
                                  "unit": "chars", "what": "largest hold-back beyond the open run"}])
        elif "ratio" in row:
            item.update(figure=row["ratio"], unit="x", what="time against one whole-text redact")
            if row["row"].startswith("stream") and "4096" in row["row"]:
                item["targets"] = [{"figure": "ratio", "comparison": "<=", "threshold": TARGET_RATIO_4KB,
                                    "unit": "x", "what": "time against one whole-text redact"}]
            elif row["row"].startswith("stream"):
                item["targets"] = [{"figure": "extra_us_per_chunk", "comparison": "<=",
                                    "threshold": TARGET_EXTRA_US_16B, "unit": "us",
                                    "what": "time per chunk beyond its share of the whole-text redact"}]
        else:
            item.update(figure=row["seconds"] * 1e3, unit="ms", what="time")
        out.append(item)
    return out
