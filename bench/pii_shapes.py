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
import random
import sys
import time

import veltar_core

MB = 1 << 20


def fill(size, make_line):
    parts, total, i = [], 0, 0
    while total < size:
        line = make_line(i)
        parts.append(line)
        total += len(line.encode())
        i += 1
    return "".join(parts)


def hdfs(rng):
    def line(i):
        block = rng.randrange(-9 * 10**18, 9 * 10**18)
        ip = f"10.251.{rng.randrange(256)}.{rng.randrange(256)}"
        kind = rng.randrange(3)
        stamp = f"0811{rng.randrange(10, 12):02d} {rng.randrange(240000):06d} {rng.randrange(1000)}"
        if kind == 0:
            return f"{stamp} INFO dfs.DataNode$PacketResponder: PacketResponder {rng.randrange(3)} for block blk_{block} terminating\n"
        if kind == 1:
            return (f"{stamp} INFO dfs.DataNode$DataXceiver: Receiving block blk_{block} src: /{ip}:{rng.randrange(65536)} "
                    f"dest: /{ip}:50010\n")
        return f"{stamp} INFO dfs.FSNamesystem: BLOCK* NameSystem.addStoredBlock: blockMap updated: {ip}:50010 is added to blk_{block} size {rng.randrange(10**8)}\n"
    return line


def openstack(rng):
    def line(i):
        h = lambda n: "".join(rng.choice("0123456789abcdef") for _ in range(n))
        req = f"{h(8)}-{h(4)}-{h(4)}-{h(4)}-{h(12)}"
        return (f"nova-api.log.1.2017-05-16_13:53:08 2017-05-16 {rng.randrange(24):02d}:{rng.randrange(60):02d}:"
                f"{rng.randrange(60):02d}.{rng.randrange(1000):03d} {rng.randrange(30000)} INFO nova.osapi_compute.wsgi.server "
                f"[req-{req} {h(32)} {h(32)} - - -] 10.11.10.1 \"GET /v2/{h(32)}/servers/detail HTTP/1.1\" "
                f"status: 200 len: {rng.randrange(2000)} time: 0.{rng.randrange(10**7):07d}\n")
    return line


def openssh(rng):
    users = ["root", "admin", "webmaster", "test", "oracle", "git", "ubuntu"]
    def line(i):
        ip = ".".join(str(rng.randrange(256)) for _ in range(4))
        stamp = f"Dec {rng.randrange(1, 32)} {rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d}"
        kind = rng.randrange(3)
        if kind == 0:
            return f"{stamp} LabSZ sshd[{rng.randrange(30000)}]: Failed password for invalid user {rng.choice(users)} from {ip} port {rng.randrange(65536)} ssh2\n"
        if kind == 1:
            return f"{stamp} LabSZ sshd[{rng.randrange(30000)}]: pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost={ip}  user={rng.choice(users)}\n"
        return f"{stamp} LabSZ sshd[{rng.randrange(30000)}]: Received disconnect from {ip}: 11: Bye Bye [preauth]\n"
    return line


def linux(rng):
    def line(i):
        ip = ".".join(str(rng.randrange(256)) for _ in range(4))
        stamp = f"Jun {rng.randrange(1, 31)} {rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d}"
        kind = rng.randrange(3)
        if kind == 0:
            return f"{stamp} combo sshd(pam_unix)[{rng.randrange(30000)}]: authentication failure; logname= uid=0 euid=0 tty=NODEVssh ruser= rhost={ip}\n"
        if kind == 1:
            return f"{stamp} combo ftpd[{rng.randrange(30000)}]: connection from {ip} () at Sun Jul 17 {rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d} 2005\n"
        return f"{stamp} combo kernel: Memory: {rng.randrange(10**6)}k/{rng.randrange(10**6)}k available ({rng.randrange(3000)}k kernel code, {rng.randrange(10**5)}k reserved)\n"
    return line


def identities(rng):
    first = ["James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "Sophie", "Lukas"]
    last = ["Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Muller", "Dubois"]
    def line(i):
        f, l = rng.choice(first), rng.choice(last)
        d = lambda n: "".join(str(rng.randrange(10)) for _ in range(n))
        phone = rng.choice([f"+1 ({d(3)}) {d(3)}-{d(4)}", f"{d(3)}-{d(3)}-{d(4)}", f"+49 30 {d(7)}", f"0{d(3)} {d(6)}"])
        card = rng.choice([f"4{d(3)} {d(4)} {d(4)} {d(4)}", f"5{d(15)}", f"4{d(3)}-{d(4)}-{d(4)}-{d(4)}"])
        return (f"{i},{f},{l},{f.lower()}.{l.lower()}{rng.randrange(100)}@example.{rng.choice(['com', 'org', 'net'])},"
                f"{phone},{d(3)}-{d(2)}-{d(4)},{card},GB{d(2)}WEST{d(14)},{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)},"
                f"19{d(2)}-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d},{d(3)} {rng.choice(last)} Street\n")
    return line


def numbers(rng):
    def line(i):
        return ",".join(str(rng.randrange(10 ** rng.randrange(1, 10))) for _ in range(8)) + "\n"
    return line


def repeat(unit):
    return lambda rng: (lambda i: unit)


FULLWIDTH = "".join(chr(0xFF10 + k) for k in range(10))
BOLD = "".join(chr(0x1D7CE + k) for k in range(50))


def fullwidth_groups(rng):
    def line(i):
        return "-".join("".join(rng.choice(FULLWIDTH) for _ in range(rng.randrange(3, 6))) for _ in range(4)) + " "
    return line


SHAPES = {
    "hdfs": hdfs,
    "openstack": openstack,
    "openssh": openssh,
    "linux": linux,
    "csv-identities": identities,
    "csv-numbers": numbers,
    "ascii-digits": repeat("7"),
    "math-bold-digits": lambda rng: (lambda i: BOLD),
    "fullwidth-dashed": fullwidth_groups,
    # The hostile shapes of bench/hostile_regex.
    "letters@letters": None,
    "letters@dotted": None,
    "repeated-a@": repeat("a@"),
    "arabic-indic-digits": repeat("\u0667"),
    "mixed-digits": repeat("7\u0667\u0967"),
    "digits+spaces": repeat("12 "),
    "digits+dots": repeat("1."),
    "iban-candidates": repeat("GB82WEST1234567ABCDEFGHIJKLMNOPQRS "),
    "iban-then-capitals": None,
    "send+nbsp": None,
}

LOGS = ["hdfs", "openstack", "openssh", "linux", "csv-identities"]
HOSTILE = ["ascii-digits", "math-bold-digits", "fullwidth-dashed", "letters@letters", "letters@dotted",
           "repeated-a@", "arabic-indic-digits", "mixed-digits", "digits+spaces", "digits+dots",
           "iban-candidates", "iban-then-capitals", "send+nbsp"]


def make(name, size):
    if name == "letters@letters":
        return "a" * (size // 2) + "@" + "a" * (size // 2)
    if name == "letters@dotted":
        return "a" * (size // 2) + "@" + "a." * (size // 4)
    if name == "iban-then-capitals":
        return "GB82WEST1234567" + "A" * size
    if name == "send+nbsp":
        return "send" + "\u00a0" * (size // 2)
    rng = random.Random(f"pii-shapes:{name}")
    return fill(size, SHAPES[name](rng))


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
