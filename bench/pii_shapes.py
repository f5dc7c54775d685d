"""Throughput of TamoPiiScanner.scan and .redact on the text shapes that
decide its speed: server logs, CSV rows, digit runs in several scripts, and
the hostile shapes, each beside a memory-bandwidth reference (bytes.count of
an absent byte over the same UTF-8 bytes).

Usage: PYTHONPATH=build python3 bench/pii_shapes.py [--size MB] [filter]

Every input is generated from a fixed seed. Figures are the fastest of
several rounds of the thread's CPU time, and for the hostile shapes the
ratio time(8 MB) / time(1 MB), which stays near 8 for a linear scan.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import inputs  # noqa: E402
import veltar_core  # noqa: E402

MB = inputs.MB


SEED = 1


def repeat(unit):
    """`unit` repeated to about `size` bytes."""
    return lambda size: unit * max(1, size // len(unit.encode()))


def log(name):
    return lambda size: inputs.logs(size, SEED)[name]


# The realistic shapes come from the suite's inputs (inputs.py); the rest are
# the hostile shapes of bench/hostile_regex.
SHAPES = {
    "hdfs": log("HDFS"),
    "openstack": log("OpenStack"),
    "openssh": log("OpenSSH"),
    "linux": log("Linux"),
    "csv-identities": log("CSV identities"),
    "csv-numbers": lambda size: inputs.numbers_csv(size, SEED),
    "ascii-digits": lambda size: inputs.ascii_digits(size, SEED),
    "math-bold-digits": lambda size: inputs.bold_digits(size, SEED),
    "fullwidth-dashed": lambda size: inputs.fullwidth_groups(size, SEED),
    "letters@letters": lambda size: "a" * (size // 2) + "@" + "a" * (size // 2),
    "letters@dotted": lambda size: "a" * (size // 2) + "@" + "a." * (size // 4),
    "repeated-a@": repeat("a@"),
    "arabic-indic-digits": repeat("\u0667"),
    "mixed-digits": repeat("7\u0667\u0967"),
    "digits+spaces": repeat("12 "),
    "digits+dots": repeat("1."),
    "iban-candidates": repeat("GB82WEST1234567ABCDEFGHIJKLMNOPQRS "),
    "iban-then-capitals": lambda size: "GB82WEST1234567" + "A" * size,
    "send+nbsp": lambda size: "send" + "\u00a0" * (size // 2),
}

LOGS = ["hdfs", "openstack", "openssh", "linux", "csv-identities"]
HOSTILE = ["ascii-digits", "math-bold-digits", "fullwidth-dashed", "letters@letters", "letters@dotted",
           "repeated-a@", "arabic-indic-digits", "mixed-digits", "digits+spaces", "digits+dots",
           "iban-candidates", "iban-then-capitals", "send+nbsp"]


def make(name, size):
    return SHAPES[name](size)


def cpu_best(fn, rounds, budget=1.0):
    best = float("inf")
    spent = 0.0
    for i in range(rounds):
        t0 = time.thread_time()
        fn()
        dt = time.thread_time() - t0
        best = min(best, dt)
        spent += dt
        if spent > budget and i >= 2:
            break
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=float, default=1.0, help="input size in MB")
    parser.add_argument("--no-ratio", action="store_true", help="skip the 8 MB runs of the hostile shapes")
    parser.add_argument("filter", nargs="?", default="")
    args = parser.parse_args()
    scanner = veltar_core.TamoPiiScanner()
    size = int(args.size * MB)
    print(f"{'input':22} {'scan MB/s':>10} {'redact MB/s':>12} {'count MB/s':>11} {'scan/ref':>9} {'8MB/1MB':>8}")
    for name in SHAPES:
        if args.filter not in name:
            continue
        text = make(name, size)
        data = text.encode()
        n = len(data)
        scan = cpu_best(lambda: scanner.scan(text), 7)
        redact = cpu_best(lambda: scanner.redact(text), 7)
        ref = cpu_best(lambda: data.count(b"\xff"), 7)
        ratio = ""
        if name in HOSTILE and not args.no_ratio:
            big = make(name, 8 * size)
            t_big = max(cpu_best(lambda: scanner.scan(big), 3), cpu_best(lambda: scanner.redact(big), 3))
            ratio = f"{t_big / max(scan, redact):8.2f}"
        mbs = lambda t: n / t / 1e6 if t > 0 else float("inf")
        print(f"{name:22} {mbs(scan):10.1f} {mbs(redact):12.1f} {mbs(ref):11.0f} {ref / scan:9.4f} {ratio:>8}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
