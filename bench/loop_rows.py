"""TamoLoopBreaker.check in every script and on hostile shapes, each with its
targets.

Every timed call checks a fresh str object (CPython keeps a str's UTF-8 form
on the object once made, so checking the same object again would skip the
conversion a caller pays), one message a call. Figures are the minimum over
interleaved rounds of the thread's CPU time, so that the contenders of one
row meet the same noise; every ratio is taken inside one row.

Rows (rows(suite)):
- each script of bench/scripts.py (real text from Debian's translations):
  MESSAGES messages of 1 KB, checked one a call in one session whose window
  of 10 is already full, so that each check tokenises, lower-cases and
  compares with ten stored vectors. Beside it, in the same rounds, the
  plain-Python baseline (bench/baseline.py) on the same messages and
  str.encode() of them (which every fresh non-ASCII str pays before the
  engine starts). Goals: at least 200 MB/s and at least 20x the baseline.
  The baseline's term pattern [^\W_] leaves out the marks that Unicode
  counts as Alphabetic (Arabic harakat, Devanagari and Thai vowel signs), so
  its answers differ on such text; the detail says whether they agreed;
- hostile shapes for the loop breaker (Greek words with sigmas, one-letter
  non-ASCII words, Arabic-Indic digits, combining marks, Cyrillic words,
  dotted capital I), at 1 MB (eight texts) and 8 MB (the eight joined), each
  checked in a session of a window of 2 that holds two texts of the same
  shape: the slowest throughput at 8 MB (goal: at least 100 MB/s) and the
  worst time(8 MB) / time(1 MB) (goal: at most 12).
"""
import random

import baseline
from harness import best_cpu, fresh
import scripts

try:
    import veltar_core
except ImportError:   # run.py reports it
    veltar_core = None

KB, MB = 1024, 1 << 20
MESSAGES = 200
WINDOW = 10
OP = "TamoLoopBreaker.check"
MIN_MB_PER_S = 200.0
MIN_SPEEDUP = 20.0
HOSTILE_MIN_MB_PER_S = 100.0
GROWTH_LIMIT = 12.0
DIFFERS = ", differs from the baseline, whose [^\\W_] leaves out the Alphabetic marks"


def target(comparison, threshold, unit, what):
    return {"figure": "figure", "comparison": comparison, "threshold": threshold, "unit": unit,
            "what": what}


def measure(label, figure, unit, what, targets, detail):
    print(f"  {OP:<27} {label:<44} {figure:10.2f} {unit}", flush=True)
    return {"kind": "measure", "op": OP, "input": label, "figure": figure, "unit": unit,
            "what": what, "detail": detail, "targets": targets}


# Every script --------------------------------------------------------------------

def _prefilled(make, messages):
    breaker = make(window_size=WINDOW)
    for m in messages[-WINDOW:]:
        breaker.check("session", m)
    return breaker


def _agree(messages):
    """Whether the engine and the baseline answer alike on the messages."""
    native, reference = veltar_core.TamoLoopBreaker(), baseline.PyLoopBreaker()
    for m in messages + messages[:WINDOW]:
        n, b = native.check("s", m), reference.check("s", m)
        if abs(n["similarity"] - b["similarity"]) > 1e-12 or \
                {**n, "similarity": 0} != {**b, "similarity": 0}:
            return False
    return True


def script_rows(suite):
    rounds = 5 if suite.quick else 15
    out = []
    for script in scripts.SCRIPTS:
        messages = scripts.record(suite, f"{script} messages {MESSAGES} x 1 KB",
                                  scripts.messages(script, KB, MESSAGES))
        nbytes = sum(len(m.encode()) for m in messages)
        native = _prefilled(veltar_core.TamoLoopBreaker, messages)
        python = _prefilled(baseline.PyLoopBreaker, messages)

        def calls(check):
            def run(batch):
                for m in batch:
                    check("session", m)
            return run

        def encode(batch):
            for m in batch:
                m.encode()

        best = best_cpu({"native": calls(native.check), "baseline": calls(python.check),
                         "encode": encode}, rounds,
                        lambda _: [fresh(m) for m in messages])
        mb = {name: nbytes / best[name] / 1e6 for name in best}
        speedup = best["baseline"] / best["native"]
        agrees = _agree(messages)
        detail = {"mb_per_s": mb["native"], "baseline_mb_per_s": mb["baseline"],
                  "encode_mb_per_s": mb["encode"], "us_per_call": best["native"] / MESSAGES * 1e6,
                  "agrees_with_baseline": agrees,
                  "note": "str.encode() alone on the same fresh messages: a ceiling for check"}
        label = f"{script} messages 1 KB, window of {WINDOW}"
        out.append(measure(label, mb["native"], "MB/s", "throughput, one message a call",
                           [target(">=", MIN_MB_PER_S, "MB/s", "throughput, one message a call")],
                           detail))
        out.append(measure(label, speedup, "x", "speed-up over Python",
                           [target(">=", MIN_SPEEDUP, "x", "speed-up over Python")], detail))
        print(f"    {script}: {mb['native']:.0f} MB/s, {best['native'] / MESSAGES * 1e6:.2f} µs a "
              f"call, Python {mb['baseline']:.1f} MB/s, str.encode() alone {mb['encode']:.0f} MB/s"
              f"{'' if agrees else DIFFERS}", flush=True)
    return out


# Hostile shapes ------------------------------------------------------------------

GREEK = "ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΤΥΦΧΨΩ"
CYRILLIC = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюяЁёІіЇї"
ONE_LETTERS = "éüöñçåøßжяλωאبकก字かカ한ÉÜЖΛ"
ARABIC_INDIC = "٠١٢٣٤٥٦٧٨٩"
MARKS = ["\u0301", "\u0308", "\u0327", "\u064e", "\u0651", "\u05b8", "\u093c", "\u0e48",
         "\u20dd", "\u0345"]


def _greek_sigmas(rng):
    # Sigma at the start, inside and at the end of words, before apostrophes
    # (case-ignorable) and letters, so Final_Sigma looks ahead at every one.
    word = "".join(rng.choice(GREEK + "ΣΣΣ") for _ in range(rng.randint(0, 6)))
    return word + rng.choice(["Σ", "Σ'", "Σ'Α", "ΣΣ", "Σ.", "Σ''Σ"]) + rng.choice(" ,'")


def _one_letter(rng):
    return rng.choice(ONE_LETTERS) + " "


def _arabic_digits(rng):
    return "".join(rng.choice(ARABIC_INDIC) for _ in range(rng.randint(1, 8))) + \
        rng.choice([" ", "٫", "٬", "-"])


def _marks(rng):
    base = rng.choice("aeoиоαعאक")
    return base + "".join(rng.choice(MARKS) for _ in range(rng.randint(1, 3))) + \
        rng.choice(["", "", " "])


def _cyrillic(rng):
    return "".join(rng.choice(CYRILLIC) for _ in range(rng.randint(2, 12))) + " "


def _dotted_i(rng):
    return rng.choice(["İ", "İSTANBUL", "İi", "Iİ"]) + rng.choice([" ", "", "-"])


SHAPES = {
    "Greek words with sigmas": _greek_sigmas,
    "one-letter non-ASCII words": _one_letter,
    "Arabic-Indic digits": _arabic_digits,
    "combining marks": _marks,
    "Cyrillic words": _cyrillic,
    "dotted capital I": _dotted_i,
}


def shape_text(make, size, seed):
    """Text of the shape, exactly `size` UTF-8 bytes (padded with spaces)."""
    rng = random.Random(f"loop-shape:{seed}")
    parts, length = [], 0
    while length < size:
        part = make(rng)
        n = len(part.encode())
        if length + n > size:
            break
        parts.append(part)
        length += n
    return "".join(parts) + " " * (size - length)


def hostile_rows(suite):
    rounds = 2 if suite.quick else 4
    rows = []
    for shape, make in SHAPES.items():
        small = [shape_text(make, MB, f"{suite.seed}:{k}") for k in range(8)]
        large = "".join(small)
        suite.record_input(f"loop breaker shape: {shape} (8 texts, joined for 8 MB)", small)
        times = {}
        for size, texts in (("1 MB", small), ("8 MB", [large])):
            breaker = veltar_core.TamoLoopBreaker(window_size=2)
            for t in small[:2]:
                breaker.check("s", t)

            def run(batch, breaker=breaker):
                for t in batch:
                    breaker.check("s", t)

            best = best_cpu({size: run}, rounds, lambda _, texts=texts: [fresh(t) for t in texts])
            times[size] = best[size] / len(texts)
        rows.append({"shape": shape, "us_1mb": times["1 MB"] * 1e6, "us_8mb": times["8 MB"] * 1e6,
                     "ratio": times["8 MB"] / times["1 MB"],
                     "mb_per_s_1mb": MB / times["1 MB"] / 1e6,
                     "mb_per_s_8mb": 8 * MB / times["8 MB"] / 1e6})
        r = rows[-1]
        print(f"    {shape:<28} 1 MB {r['mb_per_s_1mb']:7.1f} MB/s  8 MB {r['mb_per_s_8mb']:7.1f} "
              f"MB/s  time(8 MB)/time(1 MB) {r['ratio']:5.2f}", flush=True)
    slowest = min(rows, key=lambda r: r["mb_per_s_8mb"])
    worst = max(rows, key=lambda r: r["ratio"])
    label = "hostile shapes, 1 MB and 8 MB, window of 2"
    return [
        measure(label, slowest["mb_per_s_8mb"], "MB/s", f"slowest throughput at 8 MB "
                f"({slowest['shape']})",
                [target(">=", HOSTILE_MIN_MB_PER_S, "MB/s", "slowest throughput at 8 MB")],
                {"rows": rows}),
        measure(label, worst["ratio"], "x", f"time(8 MB) / time(1 MB), worst ({worst['shape']})",
                [target("<=", GROWTH_LIMIT, "x", "time(8 MB) / time(1 MB), worst")],
                {"rows": rows}),
    ]


def rows(suite):
    """The row function of harness.ROW_MODULES."""
    if veltar_core is None:
        return []
    for line in scripts.notes():
        print(f"  {line}", flush=True)
    return script_rows(suite) + hostile_rows(suite)
