"""veltar_stream: streaming redaction against whole-text redaction."""
import ast
import asyncio
import gc
import importlib.util
import os
import pathlib
import random
import re
import site
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import veltar_core
import veltar_stream
from veltar_stream import PiiRedactionStream, aredact_stream, hold_back_limits, redact_stream

from surface import ALL_NAMES

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The pieces of the PII scanner's generated texts (tests/cpp/pii_text_generator.h).
PIECES = [
    "0", "1", "4", "5", "9", "12", "255", "256", "4111", "123", "45", "6789", "\u0661\u0662",
    "\u0966", "\U0001D7CE", " ", " ", "-", "-", ".", ".", "(", ")", "+", "\u00a0", "\u2003",
    "\n", "\x1c", "A", "GB", "DE89", "WEST", "x", "_", "\u00e9", ",", "@", "a@b.co", "jane.doe",
    "@example.com", "[CC_REDACTED]", "]", "\u0301", "Z9", "%", "K",
]

# The characters the e-mail pattern can hold, read off its classes: the run of
# them at the end of a stream is the open run.
OPEN_RUN = re.compile(r"[a-zA-Z0-9._%+\-@]*\Z")
LIMIT = sum(hold_back_limits().values())


def generate(rng, pieces):
    return "".join(rng.choice(PIECES) for _ in range(pieces))


def whole(text):
    return veltar_core.TamoPiiScanner().redact(text)


def feed_all(chunks, **kwargs):
    """Feeds `chunks`, checking the hold-back bound after each; returns the
    stream and everything it returned."""
    stream = PiiRedactionStream(**kwargs)
    out = []
    fed = ""
    for chunk in chunks:
        out.append(stream.feed(chunk))
        fed += chunk
        assert stream.pending <= len(OPEN_RUN.search(fed).group()) + LIMIT, fed
    out.append(stream.finish())
    return stream, "".join(out)


def check(text, cuts):
    chunks = [text[a:b] for a, b in zip([0] + cuts, cuts + [len(text)])]
    stream, out = feed_all(chunks)
    expected = whole(text)
    assert out == expected.redacted_text, (text, chunks)
    assert stream.details == expected.details
    assert stream.count == expected.count
    assert stream.pending == 0


def texts(seed, count, most):
    rng = random.Random(seed)
    return [generate(rng, rng.randint(1, most)) for _ in range(count)]


@pytest.mark.parametrize("text", texts(1, 60, 10))
def test_every_single_cut(text):
    for cut in range(len(text) + 1):
        check(text, [cut])


@pytest.mark.parametrize("text", texts(2, 150, 30))
def test_one_character_at_a_time(text):
    check(text, list(range(1, len(text))))


@pytest.mark.parametrize("seed", range(40))
def test_random_cuts(seed):
    rng = random.Random(seed)
    text = generate(rng, rng.randint(1, 400))
    mean = rng.choice([1, 2, 5, 16, 100])
    cuts = sorted({rng.randint(0, len(text)) for _ in range(len(text) // mean + 1)})
    check(text, cuts)


@pytest.mark.parametrize(
    "chunks, expected",
    [
        (["x \u0665\u0665\u0665 \u0661\u0662\u0663 \u0664\u0665\u0666\u0667abc", "@de.fg"],
         "x [PHONE_REDACTED][EMAIL_REDACTED]"),
        (["x \u0665\u0665\u0665 \u0661\u0662\u0663 \u0664\u0665\u0666\u0667abc"],
         "x \u0665\u0665\u0665 \u0661\u0662\u0663 \u0664\u0665\u0666\u0667abc"),
        (["+1 (555) 123-4567"], "[PHONE_REDACTED]"),
        (["+1 (555) 123-4567", "@ex.com"], "+1 (555) [EMAIL_REDACTED]"),
        (["My SSN is 123-", "45-67", "89."], "My SSN is [SSN_REDACTED]."),
        (["jane.doe@example.com", "123-45-6789"], "[EMAIL_REDACTED][SSN_REDACTED]"),
        (["IBAN DE8937040044", "0532013000 ok"], "IBAN DE89370[PHONE_REDACTED] ok"),
    ],
)
def test_order_rules_across_chunks(chunks, expected):
    _, out = feed_all(chunks)
    assert out == expected == whole("".join(chunks)).redacted_text


def test_text_is_released_as_soon_as_final():
    stream = PiiRedactionStream()
    assert stream.feed("Hello, my card is ") == "Hello, my card is "
    assert stream.feed("4111 1111 1111 1111") == ""
    assert stream.feed(" and") == "[CC_REDACTED] "
    assert stream.pending == 3
    assert stream.finish() == "and"


def test_hold_back_limits_are_in_the_readme():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    rows = dict(re.findall(r"^\| `(\w+)` \| (\d+) \|", readme, re.M))
    assert {name: int(k) for name, k in rows.items()} == hold_back_limits()
    assert list(hold_back_limits()) == ["email", "credit_card", "ssn", "phone", "iban", "ip_address"]
    assert f"the open run plus {LIMIT} characters" in " ".join(readme.split())


@pytest.mark.parametrize("unit", ["a", "7", "\u0665", "1 ", "x.", "@", "A1"])
def test_bytes_scanned_grow_linearly(unit):
    """A long run fed one character at a time is not rescanned at each feed."""
    per_byte = []
    for repeats in (3000, 12000):
        stream = PiiRedactionStream()
        for _ in range(repeats):
            stream.feed(unit)
        stream.finish()
        per_byte.append(stream.bytes_scanned / len((unit * repeats).encode()))
    assert per_byte[1] <= per_byte[0] * 1.05 + 1
    assert per_byte[1] <= 4 * (LIMIT + 12)


# Hostile shapes for the searches: runs of one detector's matches with no
# character between them that ends a run of the e-mail alphabet, digit runs,
# "@" with nothing to finish an address, a local part or a domain without end.
HOSTILE = {
    "ip addresses": lambda n: ("1.2.3.4." * n)[:n],
    "ones and dots": lambda n: ("1." * n)[:n],
    "digits": lambda n: "1" * n,
    "digits and spaces": lambda n: ("1 " * n)[:n],
    "phone numbers": lambda n: ("555-123-4567 " * n)[:n],
    "card numbers": lambda n: ("4111 1111 1111 1111 " * n)[:n],
    "ssns": lambda n: ("123-45-6789" * n)[:n],
    "arabic-indic digits": lambda n: "\u0665" * (n // 2),
    "a@": lambda n: ("a@" * n)[:n],
    "addresses": lambda n: ("a.b@c.de " * n)[:n],
    "addresses in one run": lambda n: ("a@bb.cc-" * n)[:n],
    "long local part": lambda n: "a" * (n - 4) + "@b.c",
    "long domain": lambda n: "a@" + "b" * (n - 2),
    "iban heads": lambda n: ("DE89" * n)[:n],
}

# Each of the six stages classifies a byte, steps over it to the next start
# and searches over it a few times; whole-stretch redaction reads it once.
SCANS_PER_BYTE = 32


@pytest.mark.parametrize("shape", sorted(HOSTILE))
@pytest.mark.parametrize("size", [64 * 1024, 512 * 1024])
@pytest.mark.parametrize("chunk", [None, 4096])
def test_bytes_scanned_stay_bounded_on_hostile_shapes(shape, size, chunk):
    """bytes_scanned counts what the scans read, and each byte is read a
    bounded number of times however long the text."""
    text = HOSTILE[shape](size)
    stream = PiiRedactionStream()
    for at in range(0, len(text), chunk or len(text)):
        stream.feed(text[at:at + (chunk or len(text))])
    stream.finish()
    length = len(text.encode())
    assert length <= stream.bytes_scanned <= SCANS_PER_BYTE * length, stream.bytes_scanned / length


@pytest.fixture
def collect_at_every_allocation():
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    yield
    gc.set_threshold(*threshold)
    gc.collect()


def make_cyclic_garbage(finalizer):
    """An object that only a collection frees, running `finalizer`; made while
    the collector is off, so that its own allocation does not collect it and
    the next allocation of a container does."""

    class Garbage:
        def __init__(self):
            self.me = self

        def __del__(self):
            finalizer()

    gc.disable()
    Garbage()
    gc.enable()


def test_details_lets_a_finalizer_feed_the_stream(collect_at_every_allocation):
    """A collection started while the getter builds its list runs a finalizer
    that feeds the same stream."""
    stream = PiiRedactionStream()
    stream.feed("mail a@b.co, call 555-123-4567, host 10.0.0.1 ")
    reading = [None]
    fed_while_reading = []
    refused = []

    def feed():
        try:
            stream.feed("x ")
            fed_while_reading.append(reading[0])
        except RuntimeError as error:
            refused.append(str(error))

    kept = []  # fresh lists and tuples, not ones from the free lists
    for _ in range(200):
        make_cyclic_garbage(feed)
        reading[0] = "details"
        kept.append(stream.details)
        reading[0] = None
    assert refused == []
    if sys.version_info < (3, 12):  # later versions collect only between bytecodes
        assert fed_while_reading.count("details") > 100
    assert stream.details == [("email", 1), ("phone", 1), ("ip_address", 1)]
    assert stream.count == 3


def test_getters_while_another_thread_feeds(collect_at_every_allocation):
    """A finalizer that lets another thread run while a getter builds its value
    does not make that thread's feeds fail."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    stream = PiiRedactionStream()
    stream.feed("mail a@b.co ")
    stop = threading.Event()
    errors = []
    reads = [0]

    def read():
        kept = []
        try:
            while not stop.is_set():
                make_cyclic_garbage(lambda: time.sleep(0.0001))
                kept.append(stream.details)
                kept.append((stream.pending, stream.count, stream.bytes_scanned))
                reads[0] += 1
                if len(kept) > 1000:
                    kept.clear()
        except Exception as error:  # noqa: BLE001 - reported to the main thread
            errors.append(error)

    reader = threading.Thread(target=read)
    reader.start()
    feeds = refused = 0
    give_up = time.monotonic() + 30
    try:
        while (feeds < 3000 or reads[0] < 300) and not errors and time.monotonic() < give_up:
            feeds += 1
            try:
                stream.feed("a ")
            except RuntimeError:
                refused += 1
    finally:
        stop.set()
        reader.join()
        sys.setswitchinterval(previous)
    assert errors == []
    assert refused == 0, f"{refused} of {feeds} feeds refused"


@pytest.mark.parametrize("bad, kind", [(5, "int"), (None, "NoneType"), (b"x", "bytes"), (["a"], "list")])
def test_non_str_chunk_names_its_index(bad, kind):
    stream = PiiRedactionStream()
    stream.feed("a ")
    stream.feed("b ")
    with pytest.raises(TypeError, match=rf"^chunk 2 of the stream must be str, not {kind}$"):
        stream.feed(bad)
    assert stream.feed("10.0.0.1, ok") == "[IP_REDACTED], "
    with pytest.raises(TypeError, match=r"^chunk 3 of the stream"):
        list(redact_stream(["a", "b", "c", bad]))


def test_lone_surrogate_is_the_module_error():
    stream = PiiRedactionStream()
    stream.feed("call 555")
    with pytest.raises(UnicodeEncodeError) as streamed:
        stream.feed("\ud800")
    with pytest.raises(UnicodeEncodeError) as scanned:
        veltar_core.TamoPiiScanner().redact("\ud800")
    assert str(streamed.value) == str(scanned.value)
    assert stream.feed("-123-4567, ") == "[PHONE_REDACTED], "


def test_max_pending():
    stream = PiiRedactionStream(max_pending=10)
    assert stream.feed("call ") == "call "
    assert stream.feed("5551234") == ""
    with pytest.raises(ValueError, match=r"max_pending=10"):
        stream.feed("5678901")
    assert stream.pending == 7
    assert stream.feed("8, ok") == "[PHONE_REDACTED], "
    assert stream.finish() == "ok"
    assert stream.count == 1


def test_a_full_stream_says_that_finish_still_ends_it():
    stream = PiiRedactionStream(max_pending=20)
    assert stream.feed("mail ") == "mail "
    assert stream.feed("jane.doe@example.com") == ""
    message = ("this chunk would hold back 21 characters, more than max_pending=20; "
               "it changed nothing, and finish() still ends the stream")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        stream.feed("x")
    assert stream.pending == 20
    assert stream.finish() == "[EMAIL_REDACTED]"
    stream = PiiRedactionStream(max_pending=20)
    stream.feed("mail jane.doe@example.com")
    with pytest.raises(ValueError, match=re.escape(message)):
        stream.feed("x")
    assert stream.feed(" ok") == "[EMAIL_REDACTED] "
    assert "finish() still ends the stream" in PiiRedactionStream.feed.__doc__


def test_max_pending_never_lets_unredacted_text_out():
    stream = PiiRedactionStream(max_pending=0)
    assert stream.feed("no digits here, ") == "no digits here, "
    with pytest.raises(ValueError, match="max_pending=0"):
        stream.feed("4111 1111 1111 111")
    assert stream.finish() == ""


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2**64, OverflowError), ("3", TypeError), (1.5, TypeError)])
def test_max_pending_rejects(value, error):
    with pytest.raises(error):
        PiiRedactionStream(max_pending=value)


def test_after_finish():
    stream = PiiRedactionStream()
    out = stream.feed("mail a@b.co and 10.0.0.1 and 10.0.0.2")
    assert out + stream.finish() == "mail [EMAIL_REDACTED] and [IP_REDACTED] and [IP_REDACTED]"
    assert stream.details == [("email", 1), ("ip_address", 2)]
    assert stream.count == 3
    with pytest.raises(ValueError, match="finished"):
        stream.feed("x")
    with pytest.raises(ValueError, match="finished"):
        stream.finish()
    assert stream.details == [("email", 1), ("ip_address", 2)]


def test_redact_stream_with_a_stream_to_read():
    stream = PiiRedactionStream()
    pieces = list(redact_stream(iter(["SSN 123-45-", "6789 card 4111-1111-", "1111-1111"]), stream))
    assert "".join(pieces) == "SSN [SSN_REDACTED] card [CC_REDACTED]"
    assert all(pieces)
    assert stream.details == [("credit_card", 1), ("ssn", 1)]


def test_redact_stream_source_failure_flushes_nothing():
    def source():
        yield "card 4111 1111 "
        raise OSError("connection lost")

    pieces = []
    with pytest.raises(OSError, match="connection lost"):
        for piece in redact_stream(source()):
            pieces.append(piece)
    assert "".join(pieces) == "card "


async def token_stream(text, size, fail=None):
    """An asyncio stream: a producer task puts tokens on a queue."""
    queue = asyncio.Queue()

    async def produce():
        for i in range(0, len(text), size):
            await asyncio.sleep(0)
            await queue.put(text[i:i + size])
        await queue.put(fail)

    task = asyncio.ensure_future(produce())
    try:
        while True:
            token = await queue.get()
            if token is None:
                return
            if isinstance(token, BaseException):
                raise token
            yield token
    finally:
        task.cancel()


TEXT = "Reach me at jane.doe@example.com or +1 (555) 123-4567; server 10.0.0.1, SSN 123-45-6789."


@pytest.mark.parametrize("size", [1, 3, 7, 100])
def test_aredact_stream(size):
    async def run():
        stream = PiiRedactionStream()
        pieces = [piece async for piece in aredact_stream(token_stream(TEXT, size), stream)]
        return pieces, stream

    pieces, stream = asyncio.run(run())
    expected = whole(TEXT)
    assert "".join(pieces) == expected.redacted_text
    assert stream.details == expected.details


def test_aredact_stream_failing_source():
    async def run():
        pieces = []
        with pytest.raises(ConnectionError):
            async for piece in aredact_stream(token_stream("card 4111 1111 1111 1111", 4, ConnectionError())):
                pieces.append(piece)
        return pieces

    assert "".join(asyncio.run(run())) == "card "


def test_aredact_stream_cancelled():
    async def run():
        pieces = []
        stalled = asyncio.Event()

        async def source():
            yield "mail jane.doe@exam"
            stalled.set()
            await asyncio.sleep(3600)
            yield "ple.com"

        async def consume():
            async for piece in aredact_stream(source()):
                pieces.append(piece)

        task = asyncio.ensure_future(consume())
        await stalled.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return pieces

    assert "".join(asyncio.run(run())) == "mail "


def test_core_surface_is_unchanged():
    assert veltar_core.__all__ == ALL_NAMES
    assert not hasattr(veltar_core, "PiiRedactionStream")
    assert veltar_stream.__all__ == ["PiiRedactionStream", "redact_stream", "aredact_stream", "hold_back_limits"]


def test_class_shape():
    assert PiiRedactionStream.__text_signature__ == "(max_pending=None)"
    assert PiiRedactionStream.feed.__text_signature__ == "($self, text)"
    with pytest.raises(TypeError):
        type("Sub", (PiiRedactionStream,), {})
    stream = PiiRedactionStream()
    for name in ("pending", "count", "details", "bytes_scanned"):
        with pytest.raises(AttributeError):
            setattr(stream, name, 1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'text'"):
        stream.feed()
    assert stream.feed(text="a") == ""


def test_stub_names_match_the_module():
    stub = ast.parse((ROOT / "veltar_stream" / "_native.pyi").read_text())
    names = {node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert names == {"hold_back_limits", "PiiRedactionStream"}
    cls = next(node for node in stub.body if isinstance(node, ast.ClassDef))
    members = {node.name for node in cls.body if isinstance(node, ast.FunctionDef)} - {"__new__"}
    public = {name for name in dir(PiiRedactionStream) if not name.startswith("_")}
    assert members == public


# Under CI a missing mypy is no reason to skip: the tests run, and fail.
needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None
                                and os.environ.get("VELTAR_REQUIRE_DEPENDENCIES") != "1",
                                reason="mypy is not installed (the extra `test` brings it)")


def _run_mypy(args, cwd):
    built = pathlib.Path(veltar_stream.__file__).resolve().parents[1]
    core = pathlib.Path(veltar_core.__file__).resolve().parent
    # An installed package is found where it is installed: mypy refuses a
    # site-packages folder on its search path.
    installed = {pathlib.Path(folder).resolve() for folder in site.getsitepackages()}
    search = [str(folder) for folder in (built, ROOT) if folder not in installed]
    env = dict(os.environ, MYPYPATH=os.pathsep.join(search), PYTHONPATH=os.pathsep.join([str(built), str(core)]))
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)


@needs_mypy
def test_stubtest_finds_no_difference(tmp_path):
    done = _run_mypy(["mypy.stubtest", "--concise", "veltar_stream"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_type_checker_reads_the_stubs(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        import veltar_stream as s

        stream = s.PiiRedactionStream(max_pending=100)
        text: str = stream.feed("x") + stream.finish()
        pairs: list[tuple[str, int]] = stream.details
        pieces: list[str] = list(s.redact_stream(["a"], stream))
        stream.feed(5)
    """), encoding="utf-8")
    done = _run_mypy(["mypy", "--no-incremental", "--cache-dir", os.devnull, "use.py"], tmp_path)
    errors = [line for line in done.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 1 and 'incompatible type "int"; expected "str"' in errors[0], done.stdout
