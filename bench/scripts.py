"""Real text in every script, taken at run time from Debian's translations.

The benchmark rows of every engine that must be measured beyond English read
their text here. Sources, all of them real text that translators wrote:
- the translation catalogues (.mo files) under /usr/share/locale of the
  languages of each script; untranslated entries (an empty translation, or
  one equal to its original) are dropped, and every plural form counts as a
  message;
- the translated manual pages under /usr/share/man/<language>/, their groff
  markup stripped, one paragraph a message.
A message is kept for a script only when most of its letters (at least 60%)
are in that script, so the English left in catalogues does not flatter an
engine. English comes from the same sources: the original texts (msgids) of
the same catalogues and the English manual pages of the same names.

Scripts, in SCRIPTS: "English", "Cyrillic" (ru, uk, bg), "Greek" (el),
"Arabic" (ar, fa), "Hebrew" (he), "Devanagari" (hi, mr, ne), "Thai" (th),
"Han" (zh_CN, zh_TW, zh_HK), "Kana" (ja: kana with the Han of Japanese
writing, each message holding some kana), "Hangul" (ko).

Public functions:
- ensure_packages(): installs the Debian packages of PACKAGES that are
  missing (apt-get, as root, waiting on the dpkg lock); returns notes of
  what it did or could not do. The other functions call it once.
- corpus(script): the distinct messages of a script, in a fixed order.
- size_of(script): bytes of UTF-8 text the machine yields for it.
- shortfalls(): {script: bytes} of the scripts under MIN_BYTES (200 KB).
- text(script, size, seed=1): prose of exactly `size` UTF-8 bytes, the
  messages in a seeded order joined into paragraphs, repeated if needed.
- messages(script, size, count, seed=1): `count` texts of exactly `size`
  bytes, each cut from text() at a word start (one message per call).
- prompts(script, size, seed=1): prompt-like texts, about `size` bytes in
  all: markdown headings, role instructions, numbered rules, bullets, a
  fenced code block, quotes, non-ASCII punctuation and emoji around the
  script's real messages; one text per prompt.
- record(suite, label, value): suite.record_input(label, value), which puts
  the input's size and SHA-256 in the results; returns the value.
- notes(): lines to print with the results: packages installed or missing
  and the scripts that yield less than MIN_BYTES on this machine.

Extraction is cached under build/bench-scripts/ (ignored by git), keyed by
the paths, sizes and times of the source files, so it runs once per change
of the installed packages.
"""
import gzip
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import unicodedata

from inputs import _fit

MB = 1 << 20
KB = 1 << 10
MIN_BYTES = 200 * KB
SCRIPT_SHARE = 0.6   # the least share of a kept message's letters in its script
CACHE_VERSION = 1

# Debian packages whose catalogues and manual pages the corpus reads. Most
# come with a standard system; the manual-page translations do not.
PACKAGES = (
    "manpages-ru", "manpages-uk", "manpages-el", "manpages-ja", "manpages-zh",
    "libgtk-3-common", "libgtk2.0-common", "libglib2.0-data", "gsettings-desktop-schemas",
    "xkb-data", "iso-codes", "shared-mime-info", "util-linux-locales", "libc-l10n",
    "gnupg-l10n", "coreutils", "dpkg", "apt", "bash", "gettext",
)

LOCALE_DIR = "/usr/share/locale"
MAN_DIR = "/usr/share/man"

# script: (languages, ranges of its letters)
_SCRIPTS = {
    "Cyrillic": (("ru", "uk", "bg"), ((0x0400, 0x052F), (0x1C80, 0x1C8F), (0x2DE0, 0x2DFF),
                                      (0xA640, 0xA69F))),
    "Greek": (("el",), ((0x0370, 0x03FF), (0x1F00, 0x1FFF))),
    "Arabic": (("ar", "fa"), ((0x0600, 0x06FF), (0x0750, 0x077F), (0x08A0, 0x08FF),
                              (0xFB50, 0xFDFF), (0xFE70, 0xFEFF))),
    "Hebrew": (("he",), ((0x0590, 0x05FF), (0xFB1D, 0xFB4F))),
    "Devanagari": (("hi", "mr", "ne"), ((0x0900, 0x097F), (0xA8E0, 0xA8FF))),
    "Thai": (("th",), ((0x0E00, 0x0E7F),)),
    "Han": (("zh_CN", "zh_TW", "zh_HK"), ((0x3400, 0x4DBF), (0x4E00, 0x9FFF),
                                         (0xF900, 0xFAFF), (0x20000, 0x3134F))),
    "Kana": (("ja",), ((0x3040, 0x30FF), (0x31F0, 0x31FF), (0xFF66, 0xFF9F),
                       (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF))),
    "Hangul": (("ko",), ((0x1100, 0x11FF), (0x3130, 0x318F), (0xAC00, 0xD7AF))),
}
SCRIPTS = ("English",) + tuple(_SCRIPTS)
LANGUAGE_NAMES = {"English": "English", "Cyrillic": "Russian", "Greek": "Greek",
                  "Arabic": "Arabic", "Hebrew": "Hebrew", "Devanagari": "Hindi", "Thai": "Thai",
                  "Han": "Chinese", "Kana": "Japanese", "Hangul": "Korean"}


def _in_ranges(ch, ranges):
    c = ord(ch)
    return any(lo <= c <= hi for lo, hi in ranges)


def _is_kana(ch):
    c = ord(ch)
    return 0x3040 <= c <= 0x30FF or 0x31F0 <= c <= 0x31FF or 0xFF66 <= c <= 0xFF9F


def mostly_in(script, message):
    """Whether at least SCRIPT_SHARE of the letters of `message` are in
    `script` (English: ASCII letters), with at least 3 such letters."""
    letters = [ch for ch in message if ch.isalpha()]
    if script == "English":
        inside = sum(1 for ch in letters if ch < "\x80")
    else:
        ranges = _SCRIPTS[script][1]
        inside = sum(1 for ch in letters if _in_ranges(ch, ranges))
        if script == "Kana" and not any(_is_kana(ch) for ch in letters):
            return False
    return inside >= 3 and inside >= SCRIPT_SHARE * len(letters)


# Packages ------------------------------------------------------------------------

_notes = []
_ensured = False


def _missing_packages():
    missing = []
    for name in PACKAGES:
        done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", name],
                              capture_output=True, text=True)
        if done.returncode != 0 or done.stdout.strip() != "installed":
            missing.append(name)
    return missing


def ensure_packages():
    """Installs the missing packages of PACKAGES; returns the notes."""
    global _ensured
    if _ensured:
        return list(_notes)
    _ensured = True
    if not shutil.which("dpkg-query"):
        _notes.append("not a Debian system: the corpus reads what the machine has")
        return list(_notes)
    missing = _missing_packages()
    if not missing:
        return list(_notes)
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        _notes.append(f"not root: packages not installed: {' '.join(missing)}")
        return list(_notes)
    print(f"  bench/scripts.py: installing {' '.join(missing)}", file=sys.stderr, flush=True)
    command = ["apt-get", "-o", "DPkg::Lock::Timeout=900", "install", "-y", "-q",
               "--no-install-recommends"] + missing
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=900", "update", "-q"],
                       capture_output=True, text=True, env=env)
        done = subprocess.run(command, capture_output=True, text=True, env=env)
    still = _missing_packages()
    if still:
        _notes.append(f"packages that could not be installed: {' '.join(still)}")
    else:
        _notes.append(f"installed {' '.join(missing)}")
    return list(_notes)


# Sources -------------------------------------------------------------------------

def mo_entries(path):
    """[(original, translation)] of a .mo file, in the file's order; plural
    forms are split on NUL (both sides), message contexts are removed."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 28:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    if magic == 0x950412DE:
        order = "<"
    elif magic == 0xDE120495:
        order = ">"
    else:
        return []
    _, count, originals, translations = struct.unpack(order + "4I", data[4:20])
    out = []
    for i in range(count):
        olen, ooff = struct.unpack(order + "2I", data[originals + 8 * i:originals + 8 * i + 8])
        tlen, toff = struct.unpack(order + "2I",
                                   data[translations + 8 * i:translations + 8 * i + 8])
        try:
            original = data[ooff:ooff + olen].decode("utf-8")
            translation = data[toff:toff + tlen].decode("utf-8")
        except UnicodeDecodeError:
            continue
        if not original:   # the header entry
            continue
        original = original.split("\x04", 1)[-1]
        out.append((original.split("\0"), translation.split("\0")))
    return out


_GROFF_ESCAPES = [
    (re.compile(r"\\f(\[[^\]]*\]|\(..|.)"), ""),
    (re.compile(r"\\s[-+]?\d+"), ""),
    (re.compile(r"\\\(em|\\\[em\]"), "—"), (re.compile(r"\\\(en|\\\[en\]"), "–"),
    (re.compile(r"\\\(lq|\\\[lq\]"), "“"), (re.compile(r"\\\(rq|\\\[rq\]"), "”"),
    (re.compile(r"\\\(aq|\\\[aq\]"), "'"), (re.compile(r"\\\(bu|\\\[bu\]"), "•"),
    (re.compile(r"\\\(co|\\\[co\]"), "©"), (re.compile(r"\\\(..|\\\[[^\]]*\]"), ""),
    (re.compile(r"\\\*(\(..|\[[^\]]*\]|.)"), ""),
    (re.compile(r"\\[-]"), "-"), (re.compile(r"\\[&:%|^]"), ""), (re.compile(r"\\e"), lambda m: "\\"),
    (re.compile(r"\\ "), " "), (re.compile(r"\\(.)"), r"\1"),
]
_TEXT_MACROS = {"SH", "SS", "B", "I", "BR", "BI", "IB", "IR", "RB", "RI", "SM", "SB", "IP",
                "TP", "UR", "MT", "Nm", "Nd", "Sh", "Ss", "Em", "Ar", "Fl", "Op"}
_BREAK_MACROS = {"SH", "SS", "PP", "P", "LP", "IP", "TP", "HP", "Sh", "Ss", "Pp", "sp", "br"}


def _groff_text(line):
    for pattern, replacement in _GROFF_ESCAPES:
        line = pattern.sub(replacement, line)
    return line


def man_paragraphs(path):
    """The paragraphs of a groff manual page, its markup stripped."""
    try:
        with gzip.open(path, "rb") if path.endswith(".gz") else open(path, "rb") as f:
            source = f.read().decode("utf-8")
    except (OSError, UnicodeDecodeError, EOFError):
        return []
    paragraphs, current = [], []

    def flush():
        text = " ".join(" ".join(current).split())
        if text:
            paragraphs.append(text)
        current.clear()

    for line in source.split("\n"):
        if line.startswith((".", "'")):
            macro, _, rest = line[1:].strip().partition(" ")
            if macro in _BREAK_MACROS:
                flush()
            if macro in _TEXT_MACROS and rest:
                current.append(_groff_text(rest.replace('"', "")))
            if macro in ("SH", "SS", "Sh", "Ss"):
                flush()
        elif line.startswith('.\\"') or line.startswith('\\"'):
            continue
        elif not line.strip():
            flush()
        else:
            current.append(_groff_text(line))
    flush()
    return paragraphs


def _catalogues(language):
    folder = os.path.join(LOCALE_DIR, language, "LC_MESSAGES")
    try:
        return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".mo"))
    except OSError:
        return []


def _man_pages(language):
    out = []
    for folder in (os.path.join(MAN_DIR, language), os.path.join(MAN_DIR, language + ".UTF-8")):
        if not os.path.isdir(folder):
            continue
        for section in sorted(os.listdir(folder)):
            path = os.path.join(folder, section)
            if section.startswith("man") and os.path.isdir(path):
                out += [os.path.join(path, n) for n in sorted(os.listdir(path))]
    return out


def _man_languages(script):
    """Manual-page folders of a script: its languages and their short forms
    (zh_CN pages live under zh_CN, ja under ja, ru under ru)."""
    languages = _SCRIPTS[script][0]
    return sorted(set(languages) | {lang.split("_")[0] for lang in languages})


def _sources():
    """{script: ([catalogue paths], [manual page paths])}; English reads the
    catalogues of every other script (their originals) and the English
    pages of the translated ones."""
    out = {}
    for script, (languages, _) in _SCRIPTS.items():
        catalogues = [p for lang in languages for p in _catalogues(lang)]
        pages = [p for lang in _man_languages(script) for p in _man_pages(lang)]
        out[script] = (catalogues, pages)
    translated = sorted({(os.path.basename(os.path.dirname(p)), os.path.basename(p))
                         for _, pages in out.values() for p in pages})
    english_pages = [os.path.join(MAN_DIR, section, name) for section, name in translated
                     if os.path.exists(os.path.join(MAN_DIR, section, name))]
    english_catalogues = sorted({p for catalogues, _ in out.values() for p in catalogues})
    out["English"] = (english_catalogues, english_pages)
    return out


def _extract(script, catalogues, pages):
    seen, kept = set(), []

    def keep(message):
        message = message.strip()
        if message and message not in seen and mostly_in(script, message):
            seen.add(message)
            kept.append(message)

    for path in catalogues:
        for originals, translations in mo_entries(path):
            if script == "English":
                for original in originals:
                    keep(original)
                continue
            if not any(translations) or translations == originals[:len(translations)]:
                continue
            for translation in translations:
                if translation not in originals:
                    keep(translation)
    for path in pages:
        for paragraph in man_paragraphs(path):
            keep(paragraph)
    return kept


# Cache ---------------------------------------------------------------------------

_corpus = {}


def _cache_dir():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.environ.get("VELTAR_BENCH_CACHE", os.path.join(root, "build", "bench-scripts"))


def _source_key(sources):
    h = hashlib.sha256(f"v{CACHE_VERSION}:{SCRIPT_SHARE}".encode())
    for script in SCRIPTS:
        for paths in sources[script]:
            for path in paths:
                try:
                    st = os.stat(path)
                except OSError:
                    continue
                h.update(f"{script}\0{path}\0{st.st_size}\0{st.st_mtime_ns}\n".encode())
    return h.hexdigest()


def _load():
    if _corpus:
        return _corpus
    ensure_packages()
    sources = _sources()
    key = _source_key(sources)
    path = os.path.join(_cache_dir(), f"corpus-{key[:24]}.json")
    try:
        with open(path, encoding="utf-8") as f:
            _corpus.update(json.load(f))
        if set(_corpus) == set(SCRIPTS):
            return _corpus
        _corpus.clear()
    except (OSError, ValueError):
        pass
    for script in SCRIPTS:
        _corpus[script] = _extract(script, *sources[script])
    try:
        os.makedirs(_cache_dir(), exist_ok=True)
        temporary = path + f".{os.getpid()}.tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(_corpus, f, ensure_ascii=False)
        os.replace(temporary, path)
    except OSError:
        pass
    return _corpus


# Inputs --------------------------------------------------------------------------

def corpus(script):
    """The distinct messages of `script` on this machine, in a fixed order
    (catalogues by path, then manual pages by path)."""
    if script not in SCRIPTS:
        raise KeyError(f"unknown script {script!r}; one of {', '.join(SCRIPTS)}")
    return _load()[script]


def size_of(script):
    """UTF-8 bytes of the distinct messages of `script`."""
    return sum(len(m.encode("utf-8")) for m in corpus(script))


def shortfalls():
    """{script: bytes} of the scripts whose distinct text is under MIN_BYTES."""
    return {s: n for s in SCRIPTS if (n := size_of(s)) < MIN_BYTES}


def _nonempty(script):
    pool = corpus(script)
    if not pool:
        raise RuntimeError(f"no {script} text on this machine; {'; '.join(notes())}")
    return pool


def text(script, size, seed=1):
    """Real prose of `script`, exactly `size` UTF-8 bytes: its messages in a
    seeded order, a few to a paragraph, paragraphs separated by blank lines,
    the whole repeated in a new order when the corpus is shorter."""
    rng = random.Random(f"scripts:text:{script}:{seed}")
    pool = _nonempty(script)
    parts, length = [], 0
    while length < size:
        order = pool[:]
        rng.shuffle(order)
        at = 0
        while at < len(order) and length < size:
            n = rng.randint(1, 6)
            paragraph = " ".join(order[at:at + n]) + "\n\n"
            at += n
            parts.append(paragraph)
            length += len(paragraph.encode("utf-8"))
    return _fit("".join(parts), size)


def messages(script, size, count, seed=1):
    """`count` texts of exactly `size` UTF-8 bytes, each cut from a text of
    the script at a random word start."""
    body = text(script, max(4 * MB, 8 * size), seed)
    rng = random.Random(f"scripts:messages:{script}:{size}:{seed}")
    limit = len(body) - 4 * size
    out = []
    for _ in range(count):
        start = rng.randrange(limit)
        space = body.find(" ", start, start + 64)
        start = space + 1 if space >= 0 else start
        out.append(_fit(body[start:start + 2 * size], size))
    return out


_EMOJI = ["🙂", "✅", "🚀", "👉", "⚠️", "📌", "💡", "🔒", "📝", "👍"]
_OPEN_CLOSE = [("“", "”"), ("«", "»"), ("„", "“"), ("「", "」"), ("‘", "’")]
_ROLES = ["a translator and reviewer", "a support agent", "a technical writer",
          "a release manager", "a localisation expert", "an assistant for system administrators"]
_CODE = [
    ("python", "import gettext\n_ = gettext.gettext\n\n# {m}\nprint(_(\"{m}\"))\n"),
    ("c", "/* {m} */\nprintf(_(\"%s\\n\"), \"{m}\");\n"),
    ("bash", "# {m}\necho \"{m}\" | tee -a /var/log/app.log\n"),
    ("json", "{{\n  \"message\": \"{m}\",\n  \"level\": \"info\"\n}}\n"),
]


def _short(rng, pool, limit=80):
    for _ in range(20):
        m = rng.choice(pool)
        if len(m) <= limit:
            return m
    return rng.choice(pool)[:limit].rstrip()


def _prompt(rng, script, pool):
    target = int(512 * 16 ** rng.random())   # 0.5 to 8 KB
    language = LANGUAGE_NAMES[script]
    quote = rng.choice(_OPEN_CLOSE)
    lines = [f"# {_short(rng, pool, 60)}", "",
             f"You are {rng.choice(_ROLES)}. Answer in {language} only {rng.choice(_EMOJI)} — "
             f"keep the terms {quote[0]}{_short(rng, pool, 30)}{quote[1]} as they are.", "",
             " ".join(rng.choice(pool) for _ in range(rng.randint(1, 3))), ""]
    length = sum(len(line.encode("utf-8")) + 1 for line in lines)
    while length < target:
        kind = rng.randrange(6)
        if kind == 0:
            section = [f"## {_short(rng, pool, 40)}", ""] + [
                f"{i}. {rng.choice(pool)}" for i in range(1, rng.randint(3, 7))]
        elif kind == 1:
            bullet = rng.choice(["-", "*", "•"])
            section = [f"{bullet} {rng.choice(pool)}" for _ in range(rng.randint(2, 6))]
        elif kind == 2:
            lang, template = rng.choice(_CODE)
            m = _short(rng, pool, 60).replace("\\", "").replace('"', "'")
            section = [f"```{lang}", template.format(m=m).rstrip("\n"), "```"]
        elif kind == 3:
            section = [f"> {rng.choice(pool)} {rng.choice(_EMOJI)}"]
        elif kind == 4:
            section = [f"**{_short(rng, pool, 40)}**: {rng.choice(pool)} …",
                       f"User: {quote[0]}{rng.choice(pool)}{quote[1]}"]
        else:
            section = [" ".join(rng.choice(pool) for _ in range(rng.randint(2, 5)))]
        section.append("")
        lines += section
        length += sum(len(line.encode("utf-8")) + 1 for line in section)
    return "\n".join(lines)


def prompts(script, size, seed=1):
    """Prompt-like texts of `script`, about `size` UTF-8 bytes in all, one
    text per prompt (0.5 to 8 KB each): a heading, a role instruction, rules,
    bullets, code, quotes, non-ASCII punctuation and emoji around the
    script's messages."""
    rng = random.Random(f"scripts:prompts:{script}:{seed}")
    pool = _nonempty(script)
    out, length = [], 0
    while length < size:
        out.append(_prompt(rng, script, pool))
        length += len(out[-1].encode("utf-8"))
    return out


def record(suite, label, value):
    """Records an input's size and SHA-256 in the suite's results."""
    return suite.record_input(label, value)


def notes():
    """What the results should say about the corpus on this machine."""
    out = list(ensure_packages())
    for script, n in shortfalls().items():
        out.append(f"{script}: only {n / KB:.0f} KB of distinct real text on this machine "
                   f"(less than {MIN_BYTES // KB} KB); its inputs repeat it")
    return out


if __name__ == "__main__":
    for name in SCRIPTS:
        pool = corpus(name)
        total = size_of(name)
        digest = hashlib.sha256("\0".join(pool).encode("utf-8")).hexdigest()
        sample = unicodedata.normalize("NFC", pool[len(pool) // 2][:60]) if pool else ""
        print(f"{name:<11} {len(pool):7d} messages {total / KB:9.0f} KB  {digest[:16]}  {sample!r}")
    for line in notes():
        print(line)
