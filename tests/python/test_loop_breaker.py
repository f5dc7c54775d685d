"""TamoLoopBreaker."""
import math

import pytest

import veltar_core

Breaker = veltar_core.TamoLoopBreaker
KEYS = ["is_loop", "similarity", "consecutive_similar", "window_size", "engine"]


def run(breaker, texts, session="s"):
    return [breaker.check(session, text) for text in texts]


def test_seven_request_table():
    breaker = Breaker()
    texts = ["retry the same call"] * 5 + ["something else entirely", "retry the same call please"]
    expected = [
        (0.0, 0, False, 1),
        (1.0, 1, False, 2),
        (1.0, 2, False, 3),
        (1.0, 3, True, 4),
        (1.0, 4, True, 5),
        (0.0, 0, False, 6),
        (2 / math.sqrt(5), 1, False, 7),
    ]
    for answer, (similarity, run_length, is_loop, size) in zip(run(breaker, texts), expected):
        assert list(answer) == KEYS and answer["engine"] == "tamo"
        assert answer["similarity"] == pytest.approx(similarity, abs=1e-15)
        assert (answer["consecutive_similar"], answer["is_loop"], answer["window_size"]) == (run_length, is_loop, size)
    assert run(Breaker(), ["retry the same call"] * 2)[1]["similarity"] == 1.0
    stats = breaker.get_stats()
    assert stats == {
        "total_checks": 7,
        "loops_detected": 2,
        "active_sessions": 1,
        "window_size": 10,
        "similarity_threshold": 0.85,
        "engine": "tamo",
    }
    assert list(stats) == list(stats.keys())


@pytest.mark.parametrize("a, b, expected", [
    ("Hello World", "HELLO world", 1.0),
    ("alpha beta", "beta alpha", 1.0),
    ("go go stop", "go stop", 3 / math.sqrt(10)),
    ("please RETRY the same call now", "Please retry the same call", math.sqrt(5 / 6)),
    ("read the file config again", "read file config", math.sqrt(3 / 5)),
    ("snake_case", "snake case", 1.0),
    ("\u00e9", "\u00c9", 1.0),
    ("abc def", "xyz", 0.0),
    ("", "", 0.0),
    ("a b c", "a b c", 0.0),
    ("?!", "?!", 0.0),
    ("e", "e", 0.0),
])
def test_similarity_examples(a, b, expected):
    breaker = Breaker()
    breaker.check("s", a)
    assert breaker.check("s", b)["similarity"] == pytest.approx(expected, abs=1e-15)


def test_older_request_in_window_counts_and_leaves_after_window():
    breaker = Breaker(window_size=3)
    run(breaker, ["alpha beta gamma", "one two", "three four"])
    assert breaker.check("s", "alpha beta gamma")["similarity"] == pytest.approx(1.0)
    breaker = Breaker(window_size=2)
    run(breaker, ["alpha beta gamma", "one two", "three four"])
    assert breaker.check("s", "alpha beta gamma")["similarity"] == 0.0


@pytest.mark.parametrize("kwargs, texts, loops, runs, sizes", [
    ({"window_size": 0}, ["same text"] * 3, [False] * 3, [0, 0, 0], [0, 0, 0]),
    ({"window_size": 1}, ["a1 b2", "a1 b2", "c3 d4", "a1 b2"], [False] * 4, [0, 1, 0, 0], [1, 1, 1, 1]),
    ({"similarity_threshold": 0.0}, ["x1", "y2", "z3"], [False, False, True], [1, 2, 3], [1, 2, 3]),
    ({"similarity_threshold": -1}, ["", "", ""], [False, False, True], [1, 2, 3], [1, 2, 3]),
    ({"similarity_threshold": 1.0}, ["Hello World"] * 3, [False] * 3, [0, 0, 0], [1, 2, 3]),
    ({"similarity_threshold": float("nan"), "max_consecutive": 1}, ["same"] * 3, [False] * 3, [0, 0, 0], [1, 2, 3]),
    ({"max_consecutive": 0}, ["one", "two"], [True, True], [0, 0], [1, 2]),
    ({"max_consecutive": 1}, ["same", "same", "other"], [False, True, False], [0, 1, 0], [1, 2, 3]),
    ({}, ["", "", "retry"], [False] * 3, [0, 0, 0], [1, 2, 3]),
])
def test_settings_edge_cases(kwargs, texts, loops, runs, sizes):
    breaker = Breaker(**kwargs)
    answers = run(breaker, texts)
    assert [a["is_loop"] for a in answers] == loops
    assert [a["consecutive_similar"] for a in answers] == runs
    assert [a["window_size"] for a in answers] == sizes
    assert breaker.get_stats()["loops_detected"] == sum(loops)


def test_max_consecutive_zero_counts_every_check():
    breaker = Breaker(max_consecutive=0)
    run(breaker, ["a1", "b2"], "x")
    run(breaker, ["c3"], "y")
    assert breaker.get_stats()["loops_detected"] == 3


def test_sessions_are_independent_and_exact():
    breaker = Breaker(max_consecutive=1)
    breaker.check("S1", "same words")
    assert breaker.check("s1", "same words")["similarity"] == 0.0
    assert breaker.check("S1", "same words")["is_loop"]
    assert breaker.check("", "empty id is fine")["window_size"] == 1
    assert breaker.get_stats()["active_sessions"] == 3


def test_reset_session():
    breaker = Breaker()
    run(breaker, ["retry the same call"] * 4)
    assert breaker.reset_session("s") is None
    assert breaker.reset_session(session_id="unknown") is None
    assert breaker.get_stats()["active_sessions"] == 0
    first = breaker.check("s", "retry the same call")
    assert (first["similarity"], first["consecutive_similar"], first["window_size"]) == (0.0, 0, 1)
    assert breaker.get_stats()["total_checks"] == 5 and breaker.get_stats()["loops_detected"] == 1


def test_window_stays_bounded():
    breaker = Breaker(window_size=4)
    answers = run(breaker, [f"request number {i} w{i}" for i in range(50)])
    assert [a["window_size"] for a in answers][-3:] == [4, 4, 4]
    assert breaker.get_stats()["window_size"] == 4


@pytest.mark.parametrize("args, error, message", [
    ((1, 0.5, 2, 9), TypeError, r"^TamoLoopBreaker.__new__\(\) takes from 0 to 3 positional arguments but 4 were given$"),
    ((-1,), OverflowError, "^(?!argument)"),
    ((2**64,), OverflowError, "^(?!argument)"),
    ((1.5,), TypeError, "^argument 'window_size': "),
    (("10",), TypeError, "^argument 'window_size': "),
    ((10, "x"), TypeError, "^argument 'similarity_threshold': must be real number, not str$"),
    ((10, None), TypeError, "^argument 'similarity_threshold': "),
    ((10, 0.5, 2**32), OverflowError, "^out of range integral type conversion attempted$"),
    ((10, 0.5, -1), OverflowError, "^out of range integral type conversion attempted$"),
    ((10, 0.5, 2**70), OverflowError, "^(?!argument)"),
    ((10, 0.5, 1.0), TypeError, "^argument 'max_consecutive': "),
])
def test_constructor_errors(args, error, message):
    with pytest.raises(error, match=message):
        Breaker(*args)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return 0.25


def test_constructor_conversions():
    assert str(__import__("inspect").signature(Breaker)) == "(window_size=10, similarity_threshold=0.85, max_consecutive=3)"
    breaker = Breaker(Index(2**64 - 1), 1, Index(2**32 - 1))
    assert breaker.get_stats()["window_size"] == 2**64 - 1
    assert breaker.get_stats()["similarity_threshold"] == 1.0
    assert type(breaker.get_stats()["similarity_threshold"]) is float
    assert Breaker(similarity_threshold=Real()).get_stats()["similarity_threshold"] == 0.25
    assert Breaker(max_consecutive=True).get_stats()["window_size"] == 10
    with pytest.raises(TypeError, match="unexpected keyword argument 'window'"):
        Breaker(window=3)


@pytest.mark.parametrize("call, message", [
    (lambda b: b.check("s"), r"missing 1 required positional argument: 'content'"),
    (lambda b: b.check(), r"missing 2 required positional arguments: 'session_id' and 'content'"),
    (lambda b: b.check("s", 5), r"^argument 'content': 'int' object cannot be converted to '"),
    (lambda b: b.check(5, "x"), r"^argument 'session_id': "),
    (lambda b: b.reset_session(None), r"^argument 'session_id': "),
])
def test_rejected_calls_change_nothing(call, message):
    breaker = Breaker()
    with pytest.raises(TypeError, match=message):
        call(breaker)
    with pytest.raises(UnicodeEncodeError):
        breaker.check("s", "\udc00")
    assert breaker.get_stats()["total_checks"] == 0
    assert breaker.get_stats()["active_sessions"] == 0


def _cache_utf8(text):
    """`text` with its UTF-8 form made and kept on the object, as CPython
    keeps it once any caller asked for it."""
    import ctypes
    ctypes.pythonapi.PyUnicode_AsUTF8.restype = ctypes.c_char_p
    ctypes.pythonapi.PyUnicode_AsUTF8.argtypes = [ctypes.py_object]
    ctypes.pythonapi.PyUnicode_AsUTF8(text)
    return text


def _reference_similarity(new, stored):
    """Cosine similarity of two texts by the definition: terms are the runs of
    alphanumeric characters of the full lower-case form, at least 2 UTF-8
    bytes long (str.lower and str.isalnum agree with the definition on the
    characters used below)."""
    def vector(text):
        terms, run = [], ""
        for ch in text.lower() + " ":
            if ch.isalnum():
                run += ch
            else:
                if len(run.encode()) >= 2:
                    terms.append(run)
                run = ""
        counts = {}
        for t in terms:
            counts[t] = counts.get(t, 0) + 1
        return {t: c / len(terms) for t, c in counts.items()}
    a, b = vector(new), vector(stored)
    if not a or not b:
        return 0.0
    dot = sum(w * b[t] for t, w in a.items() if t in b)
    return dot / (math.sqrt(sum(w * w for w in a.values())) * math.sqrt(sum(w * w for w in b.values())))


# Pairs of texts in each of the forms a str keeps its characters in: one byte
# a character (beyond ASCII), two, four; final sigma and special casing at
# the edges of terms, characters beyond the Basic Multilingual Plane.
KIND_PAIRS = [
    ("\u00dcber GR\u00d6SSE caf\u00e9 NA\u00cfVE \u00e9 \u00c0", "\u00fcber gr\u00f6sse CAF\u00c9 \u00e0 x"),
    ("\u00ff\u00ff \u00c5ngstr\u00f6m \u00b5s 1\u00bd", "\u00c5NGSTR\u00d6M \u00ff\u00ff m\u00b5s"),
    ("\u039f\u0394\u039f\u03a3 \u03a3\u0391\u03a3' \u03a3 \u0391\u03a3\u03a3\u0391 \u03a3\u0391\u03a3\u0391\u03a3", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1\u03c2 \u03c3\u03b1\u03c3\u03b1\u03c2"),
    ("\u0130stanbul \u0130 I\u0130I \u041f\u0420\u0418\u0412\u0415\u0422 \u043c\u0438\u0440", "i\u0307stanbul \u043f\u0440\u0438\u0432\u0435\u0442 i\u0307"),
    ("\U00010400\U00010401 word \U0001d400\U0001d401 \U0001f600 \u5b57\u5b57", "\U00010428\U00010429 WORD \U0001d400\U0001d401\u5b57\u5b57"),
    ("\U00010400 \u00e9\U0001f600\u00e9 \u03a3\U0001f600", "\U00010428 \u00e9 \u03c2"),
]


@pytest.mark.parametrize("new, stored", KIND_PAIRS)
def test_every_str_kind_reads_as_its_utf8_form(new, stored):
    answers = []
    for prepare in (lambda t: t[:-1] + t[-1:], _cache_utf8):
        breaker = Breaker()
        breaker.check("s", prepare(stored))
        answers.append(breaker.check("s", prepare(new))["similarity"])
    assert answers[0] == answers[1]
    assert answers[0] == pytest.approx(_reference_similarity(new, stored), abs=1e-12)
    assert answers[0] > 0.0


@pytest.mark.parametrize("text", ["\udc00", "\u00e9\ud800x", "\U0001f600 \udfff", "abc\ud83d",
                                  "\u0416" * 40 + "\ud800" + "x" * 30, "\U0001f600" * 33 + "\udbff"])
def test_lone_surrogate_in_content_changes_nothing(text):
    breaker = Breaker()
    with pytest.raises(UnicodeEncodeError):
        breaker.check("s", text[:-1] + text[-1:])
    assert breaker.get_stats()["total_checks"] == 0
    assert breaker.get_stats()["active_sessions"] == 0
