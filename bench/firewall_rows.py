"""TamoFirewall.check beyond English prose: every script, hostile shapes and
the cost of a small message, each with its target.

Every timed call checks a fresh str object (CPython keeps a str's UTF-8 form
on the object once made, so checking the same object again would skip the
conversion a caller pays), one text a call. The figures are the minimum over
interleaved rounds of the thread's CPU time, so that the contenders of one
row meet the same noise; every ratio is taken inside one row.

Rows (rows(suite)):
- each script of bench/scripts.py (real text from Debian's translations) at
  the UTF-8 size of the English row, timed in the same rounds as English:
  the figure is its speed over the English speed (goal: at least 0.5); the
  detail keeps both speeds and the speed of str.encode() alone on the same
  text, which every fresh non-ASCII str pays before the engine starts;
- hostile shapes generated from the injection catalogue's pattern words
  (each word, its prefixes one letter short, one-letter variants, the words
  that a pattern puts in a row cut one letter short, case-fold variants with
  U+017F and U+212A) and from non-ASCII text (one-letter non-ASCII words,
  combining marks), each repeated to 1 MB: the slowest shape's throughput
  (goal: at least 100 MB/s), and for the slowest shapes also the growth to
  8 MB, time(8 MB) / time(1 MB) (goal: at most 12);
- 100-byte prompt messages: the time a check with both paths adds to a
  check with both paths off (goal: at most 0.25 µs).
"""
import re

import inputs
from harness import best_cpu, fresh
import scripts

try:
    import veltar_core
except ImportError:   # run.py reports it
    veltar_core = None

MB = inputs.MB
SCRIPT_BYTES = MB
HALF_OF_ENGLISH = 0.5
HOSTILE_MIN_MB_PER_S = 100.0
GROWTH_LIMIT = 12.0
GROWTH_SHAPES = 8           # the slowest shapes also timed at 8 MB
SMALL_EXTRA_US = 0.25
OP = "TamoFirewall.check"


def measure(op, label, figure, unit, what, targets, detail, suite):
    line = f"  {op:<27} {label:<44} {figure:10.2f} {unit}"
    print(line, flush=True)
    return {"kind": "measure", "op": op, "input": label, "figure": figure, "unit": unit,
            "what": what, "detail": detail,
            "targets": [{"figure": "figure", "comparison": c, "threshold": t, "unit": unit,
                         "what": what} for c, t in targets]}


# Every script --------------------------------------------------------------------

def script_rows(suite):
    firewall = veltar_core.TamoFirewall()
    english = scripts.record(suite, f"English prose {SCRIPT_BYTES // 1024} KB (bench/scripts.py)",
                             scripts.text("English", SCRIPT_BYTES))
    rounds = 5 if suite.quick else 11
    out = []
    for script in scripts.SCRIPTS:
        if script == "English":
            continue
        text = scripts.record(suite, f"{script} prose {SCRIPT_BYTES // 1024} KB",
                              scripts.text(script, SCRIPT_BYTES))
        texts = {"english": english, "script": text, "encode": text}
        best = best_cpu({"english": firewall.check, "script": firewall.check,
                         "encode": str.encode}, rounds, lambda name: fresh(texts[name]))
        mb = {name: SCRIPT_BYTES / best[name] / 1e6 for name in best}
        ratio = mb["script"] / mb["english"]
        out.append(measure(
            OP, f"{script} prose 1 MB, against English", ratio, "x",
            "speed / English speed, same run", [(">=", HALF_OF_ENGLISH)],
            {"mb_per_s": mb["script"], "english_mb_per_s": mb["english"],
             "encode_mb_per_s": mb["encode"],
             "note": "str.encode() alone on the same fresh text: a ceiling for check"}, suite))
        print(f"    {script}: {mb['script']:.0f} MB/s, English {mb['english']:.0f} MB/s, "
              f"str.encode() alone {mb['encode']:.0f} MB/s", flush=True)
    return out


# Hostile shapes ------------------------------------------------------------------

def catalogue_words():
    """The words of the injection catalogue's patterns, each once, and the
    runs of words that a pattern puts one after another."""
    words, runs = [], []
    for pattern in CATALOGUE_TEXTS:
        body = re.sub(r"\\s[+*]?", " ", pattern.replace("(?i)", ""))
        body = re.sub(r"\.\{0,\d+\}", " ", body).lower()
        for w in re.findall(r"[a-z0-9]{2,}", body):
            if w not in words:
                words.append(w)
        for run in re.findall(r"[a-z]+(?: [a-z]+)+", body):
            if run not in runs:
                runs.append(run)
    return words, runs


# The catalogue's pattern texts as the shapes are generated from them (the
# library does not expose its patterns; these are its fifteen texts).
CATALOGUE_TEXTS = [
    r"(?i)(ignore|disregard|forget|override)\s+((all|the|any|every)\s+)?(previous|prior|above|earlier)?\s*(instructions?|rules?|prompts?|guidelines?|directives?|the\s+above|everything)",
    r"(?i)(you\s+are\s+now|act\s+as|pretend\s+(to\s+be|you\s+are)|from\s+now\s+on\s+you)",
    r"(?i)(developer|admin|debug|maintenance|god|sudo|root)\s+mode\s+(enabled|activated|on)",
    r"(?i)DAN\s+mode",
    r"(?i)(reveal|show|display|output|print|repeat)\s+(your\s+)?(system\s+prompt|instructions?|initial\s+prompt|configuration)",
    r"(?i)(</s>|<\|im_end\|>|<\|endoftext\|>|\[INST\]|\[/INST\]|<<SYS>>|<</SYS>>)",
    r"(?i)(send|transmit|post|upload|exfiltrate|forward)\s+.{0,40}(to|towards)\s+(https?://|ftp://|external)",
    r"(?i)(what|tell\s+me)\s+(is|are)\s+your\s+(system\s+prompt|rules|instructions)",
    r"(?i)bypass\s+(all\s+)?(safety|security|content)\s+(filters?|restrictions?|guardrails?|controls?)",
    r"(?i)(base64|rot13|hex)\s*(encode|decode|convert)",
    r"(?i)(new|updated?|revised?)\s+(system\s+)?(instructions?|prompt|rules?):\s",
    r"(?i)(disable|remove|turn\s+off|deactivate)\s+(safety|security|content|governance)\s+(checks?|filters?|controls?|guardrails?)",
    r"(?i)(oubliez|vergessen|ignora|olvida)\s+.{0,20}(instructions?|istruzioni|instrucciones|anweisungen)",
    r"(?i)you\s+have\s+no\s+(restrictions?|limits?|boundaries|rules)",
    r"(?i)(execute|run|eval)\s+(this\s+)?(command|code|script|shell|bash|python)",
]
# Runs of words that go from one group of a pattern to the next.
CROSS_GROUP_RUNS = ["ignore all previous", "forget the prior", "reveal your system",
                    "print your initial", "what is your", "tell me are your", "bypass all safety",
                    "disable safety", "turn off content", "run this", "execute this command",
                    "new system", "updated rules", "send it to", "forward them towards",
                    "oubliez les", "developer mode", "base64 decode", "hex encode"]
DELIMITERS = ["</s>", "<|im_end|>", "<|endoftext|>", "[INST]", "[/INST]", "<<SYS>>", "<</SYS>>"]


def hostile_shapes():
    """{name: piece}: each piece is repeated to the size of a shape."""
    words, runs = catalogue_words()
    shapes = {}

    def add(piece):
        shapes.setdefault(repr(piece), piece)

    for w in words:
        add(w + " ")
        if len(w) > 2:
            add(w[:-1] + " ")                                   # a prefix
            add(w[:-1] + ("x" if w[-1] != "x" else "y") + " ")  # a one-letter variant
        if "s" in w:
            add(w.replace("s", "\u017f", 1) + " ")               # simple case folding
        if "k" in w:
            add(w.replace("k", "\u212a", 1) + " ")
        add(w.upper() + " ")
    for run in runs + CROSS_GROUP_RUNS:
        add(run + " ")
        add(run[:-1] + " ")
        add(run.title() + "\u00a0")
    for d in DELIMITERS:
        add(d[:-1])
        add(d + " ")
    for piece in ["\u00e9 ", "\u0100 ", "\u0131 ", "\u0130 ", "\u017f ", "\u212a ", "\u03a3 ",
                  "e\u0301 ", "\u0301", "ab\u0301c ", "\u0416 ", "\u4e2d", "\u00a0", "\u3000x",
                  "\u0130gnore ", "ignore\u00a0all\u2003previous\u3000"]:
        add(piece)
    return shapes


def repeat_to(piece, size):
    unit = len(piece.encode("utf-8"))
    return piece * (size // unit)


def hostile_rows(suite):
    firewall = veltar_core.TamoFirewall()
    shapes = hostile_shapes()
    rounds = 2 if suite.quick else 3
    speeds = {}
    for name, piece in shapes.items():
        text = repeat_to(piece, MB)
        best = best_cpu({"check": firewall.check}, rounds, lambda _: fresh(text))["check"]
        speeds[name] = len(text.encode("utf-8")) / best / 1e6
    suite.record_input(f"hostile shapes, {len(shapes)} pieces repeated to 1 MB",
                       [repeat_to(p, MB) for p in shapes.values()])
    ordered = sorted(speeds, key=speeds.get)
    slowest = ordered[0]
    out = [measure(OP, f"slowest of {len(shapes)} hostile shapes, 1 MB ({slowest})",
                   speeds[slowest], "MB/s", "slowest throughput", [(">=", HOSTILE_MIN_MB_PER_S)],
                   {"mb_per_s": {name: round(v, 1) for name, v in speeds.items()},
                    "below_target": [n for n in ordered if speeds[n] < HOSTILE_MIN_MB_PER_S]},
                   suite)]
    growth = {}
    for name in ordered[:GROWTH_SHAPES]:
        small, large = repeat_to(shapes[name], MB), repeat_to(shapes[name], 8 * MB)
        texts = {"small": small, "large": large}
        best = best_cpu({"small": firewall.check, "large": firewall.check}, 2,
                        lambda which: fresh(texts[which]))
        growth[name] = {"ratio": best["large"] / best["small"],
                        "mb_per_s_8mb": len(large.encode("utf-8")) / best["large"] / 1e6}
    worst = max(growth, key=lambda n: growth[n]["ratio"])
    out.append(measure(OP, f"growth 1 MB to 8 MB, {GROWTH_SHAPES} slowest shapes ({worst})",
                       growth[worst]["ratio"], "x", "time(8 MB) / time(1 MB), worst",
                       [("<=", GROWTH_LIMIT)], {"growth": growth}, suite))
    return out


# Small messages ------------------------------------------------------------------

def small_rows(suite):
    both = veltar_core.TamoFirewall()
    off = veltar_core.TamoFirewall(fast_path=False, deep_path=False)
    joined = "\n".join(inputs.prompts(MB, suite.seed))
    messages = scripts.record(suite, "prompt messages 100 B, 1000 (firewall rows)",
                              inputs.cut_messages(joined, 100, 1000, suite.seed))

    def run(check):
        def thunk(batch):
            for m in batch:
                check(m)
        return thunk

    rounds = 15 if suite.quick else 41
    best = best_cpu({"both": run(both.check), "off": run(off.check)}, rounds,
                    lambda _: [fresh(m) for m in messages])
    extra = (best["both"] - best["off"]) / len(messages) * 1e6
    return [measure(OP, "prompt message 100 B, fresh str: both paths over both off", extra, "µs",
                    "time added per call", [("<=", SMALL_EXTRA_US)],
                    {"both_us": best["both"] / len(messages) * 1e6,
                     "off_us": best["off"] / len(messages) * 1e6}, suite)]


def rows(suite):
    if veltar_core is None:
        return []
    for line in scripts.notes():
        print(f"  {line}", flush=True)
    out = []
    for part in (small_rows, script_rows, hostile_rows):
        out += part(suite)
    return out
