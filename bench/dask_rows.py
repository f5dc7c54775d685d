"""Benchmark rows for veltar_dask: `redact` over about 200 MB of JSON Lines.

Three contenders over the same file:
- a plain single-process loop: read a line, parse it, redact its text with
  one `TamoPiiScanner`, write it back, count what the job's summary counts;
- the job on a local cluster of 1 worker process;
- the job on a local cluster of 2 worker processes.
A job is timed from its submission (the call of `veltar_dask.redact` with a
running cluster's client) until it returns, after the last part and the
summary are written; starting the cluster is timed on its own. Each
contender runs `rounds` times, interleaved, and the minimum counts, since
noise on a shared machine only ever adds time.

Targets on a 2-core machine: 1 worker at most 1.4x the loop's time, and 2
workers at least 1.4x faster than the loop.

`run_rows()` returns the rows; run this file to print them (and, with
--json, write them).
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

ONE_WORKER_LIMIT = 1.4      # 1 worker / loop, at most
TWO_WORKER_SPEED_UP = 1.4   # loop / 2 workers, at least

_TEMPLATES = [
    "Customer {name} wrote from {name}@example.com about order {n}: please call back on "
    "555-{a:03d}-{b:04d} before Friday.",
    "Agent called tool search('quarterly report {n}') and got 12 results; summarised the "
    "first three for the user in plain words.",
    "Refund to IBAN DE89370400440532013000 approved for ticket {n}; card on file "
    "4111 1111 1111 1111 was not charged.",
    "Login from 10.{a}.{b}.{c} flagged; user {name} confirmed it was them and asked to keep "
    "the session open.",
    "The assistant drafted a reply in Spanish and French, checked the tone, and asked for "
    "approval before sending it to the whole team.",
    "SSN 123-45-{b:04d} appeared in a pasted form; the agent asked the user to remove it.",
]
_NAMES = ["jane", "omar", "li", "ana", "kofi", "mira", "sven", "ines"]


def make_input(path, size_mb, seed=1):
    """Writes JSON Lines of agent transcript records until the file holds
    about `size_mb` MB; returns its size in bytes."""
    rng = random.Random(seed)
    pool = []
    for k in range(4096):
        text = rng.choice(_TEMPLATES).format(name=rng.choice(_NAMES), n=k, a=rng.randrange(256),
                                             b=rng.randrange(10000), c=rng.randrange(256))
        pool.append(text)
    target = size_mb * 1_000_000
    written = 0
    index = 0
    with open(path, "w", encoding="utf-8") as f:
        while written < target:
            lines = []
            for _ in range(10000):
                lines.append(json.dumps({"id": index, "session": f"s-{index % 997}",
                                         "role": "user" if index % 2 else "agent",
                                         "text": pool[index % len(pool)]}))
                index += 1
            chunk = "\n".join(lines) + "\n"
            f.write(chunk)
            written += len(chunk)
    return os.path.getsize(path)


def plain_loop(path, out_path):
    """What a user would write without the job: one process, line by line."""
    import veltar_core
    scanner = veltar_core.TamoPiiScanner()
    records = with_pii = 0
    categories = {}
    with open(path, encoding="utf-8") as source, open(out_path, "w", encoding="utf-8") as out:
        for line in source:
            record = json.loads(line)
            result = scanner.redact(record["text"])
            records += 1
            if result.count:
                with_pii += 1
                for category, count in result.details:
                    categories[category] = categories.get(category, 0) + count
            record["text"] = result.redacted_text
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
    return records


def _job(client, path, out_dir):
    import veltar_dask
    shutil.rmtree(out_dir, ignore_errors=True)
    return veltar_dask.redact([path], out_dir, client=client)["records"]


def _cpu(client=None):
    """CPU seconds used so far by this process and, given a client, by all
    of its cluster's workers."""
    used = time.process_time()
    if client is not None:
        used += sum(client.run(time.process_time).values())
    return used


def _importable():
    """Makes this tree's veltar_dask (and, when it is not importable yet, the
    veltar_core of build/) importable here and in the worker processes,
    which inherit PYTHONPATH."""
    wanted = [ROOT]
    try:
        import veltar_core  # noqa: F401
    except ImportError:
        wanted.append(os.path.join(ROOT, "build"))
    for entry in wanted:
        if entry not in sys.path:
            sys.path.insert(0, entry)
    path = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [entry for entry in wanted if entry not in path] + [p for p in path if p])


def run_rows(size_mb=200, rounds=2, directory=None, log=None):
    """Runs the rows and returns them as a list of dicts:
    {"row", "seconds", "mb_per_s", "startup_seconds"} for the loop and the
    two jobs, then the ratios with their targets."""
    _importable()
    from distributed import Client
    from veltar_dask.cluster import start_local_cluster

    log = log or (lambda text: None)
    scratch = tempfile.mkdtemp(prefix="veltar-dask-bench-", dir=directory)
    try:
        path = os.path.join(scratch, "transcripts.jsonl")
        started = time.monotonic()
        size = make_input(path, size_mb)
        log(f"input: {size / 1e6:.0f} MB of JSON Lines, written in "
            f"{time.monotonic() - started:.1f} s")
        clusters = {}
        for workers in (1, 2):
            started = time.monotonic()
            cluster = start_local_cluster(workers)
            client = Client(cluster)
            clusters[workers] = (cluster, client, time.monotonic() - started)
            log(f"local cluster of {workers} worker(s) started in "
                f"{clusters[workers][2]:.2f} s")
        best, best_cpu = {}, {}
        contenders = {
            "loop": (None, lambda: plain_loop(path, os.path.join(scratch, "loop.jsonl"))),
            "1 worker": (clusters[1][1],
                         lambda: _job(clusters[1][1], path, os.path.join(scratch, "out-1"))),
            "2 workers": (clusters[2][1],
                          lambda: _job(clusters[2][1], path, os.path.join(scratch, "out-2"))),
        }
        records = None
        for round_ in range(rounds):
            names = list(contenders)
            names = names[round_ % 3:] + names[:round_ % 3]
            for name in names:
                client, run = contenders[name]
                cpu = _cpu(client)
                started = time.monotonic()
                count = run()
                seconds = time.monotonic() - started
                cpu = _cpu(client) - cpu
                if records is None:
                    records = count
                assert count == records, (name, count, records)
                best[name] = min(best.get(name, seconds), seconds)
                best_cpu[name] = min(best_cpu.get(name, cpu), cpu)
                log(f"round {round_ + 1}: {name}: {seconds:.2f} s, CPU {cpu:.2f} s")
        for workers in (1, 2):
            clusters[workers][1].close()
            clusters[workers][0].close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    rows = []
    for name, startup in (("loop", None), ("1 worker", clusters[1][2]),
                          ("2 workers", clusters[2][2])):
        rows.append({"row": f"redact, JSON Lines {size / 1e6:.0f} MB: {name}",
                     "seconds": best[name], "mb_per_s": size / 1e6 / best[name],
                     "cpu_seconds": best_cpu[name], "records": records,
                     "startup_seconds": startup})
    rows.append({"row": "1 worker / loop (time)", "ratio": best["1 worker"] / best["loop"],
                 "goal": f"<= {ONE_WORKER_LIMIT}x",
                 "pass": best["1 worker"] / best["loop"] <= ONE_WORKER_LIMIT})
    rows.append({"row": "loop / 2 workers (speed-up)", "ratio": best["loop"] / best["2 workers"],
                 "goal": f">= {TWO_WORKER_SPEED_UP}x",
                 "pass": best["loop"] / best["2 workers"] >= TWO_WORKER_SPEED_UP})
    rows.append({"row": "1 worker / 2 workers (speed-up)",
                 "ratio": best["1 worker"] / best["2 workers"]})
    # On a loaded machine the wall clock measures the load; the CPU time a
    # job spends in all its processes against the loop's is its overhead.
    rows.append({"row": "1 worker / loop (CPU time, client and worker)",
                 "ratio": best_cpu["1 worker"] / best_cpu["loop"]})
    rows.append({"row": "2 workers / loop (CPU time, client and workers)",
                 "ratio": best_cpu["2 workers"] / best_cpu["loop"]})
    return rows


def format_rows(rows):
    lines = ["| row | time | MB/s | CPU time | cluster start-up | ratio | goal | |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    for row in rows:
        if "seconds" in row:
            startup = "" if row["startup_seconds"] is None else f"{row['startup_seconds']:.2f} s"
            lines.append(f"| {row['row']} | {row['seconds']:.2f} s | {row['mb_per_s']:.1f} | "
                         f"{row['cpu_seconds']:.2f} s | {startup} | | | |")
        else:
            verdict = "" if "pass" not in row else ("PASS" if row["pass"] else "MISS")
            lines.append(f"| {row['row']} | | | | | {row['ratio']:.2f}x | "
                         f"{row.get('goal', '')} | {verdict} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=int, default=200, help="input size in MB (default 200)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--dir", help="where to write the input (default: the temp directory)")
    parser.add_argument("--json", help="also write the rows to this file")
    options = parser.parse_args()
    load = os.getloadavg()[0]
    rows = run_rows(options.mb, options.rounds, options.dir,
                    log=lambda text: print(text, file=sys.stderr, flush=True))
    print(format_rows(rows))
    print(f"\nload average: {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end "
          f"({os.cpu_count()} cores)")
    if options.json:
        with open(options.json, "w") as f:
            json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()


def rows():
    """The rows as finished results for the suite's report (bench/run.py)."""
    out = []
    for row in run_rows(log=lambda text: print(text, file=sys.stderr, flush=True)):
        item = {key: value for key, value in row.items() if key not in ("row", "goal", "pass")}
        if "seconds" in row:
            source, _, contender = row["row"].partition(": ")
            item.update(op=f"veltar_dask.redact ({contender})", input=source.removeprefix("redact, "),
                        figure=row["seconds"], unit="s", what="submission to last part written")
        else:
            item.update(op="veltar_dask.redact", input="JSON Lines 200 MB",
                        figure=row["ratio"], unit="x", what=row["row"])
        if "goal" in row:
            comparison, threshold = row["goal"].rstrip("x").split()
            item["targets"] = [{"figure": "ratio", "comparison": comparison,
                                "threshold": float(threshold), "unit": "x", "what": row["row"]}]
        out.append(item)
    return out
