"""TamoHashChain: chained records, sha256, verify_chain."""
import hashlib
import random
import re
import sys
from datetime import datetime, timezone

import pytest

import veltar_core

Chain = veltar_core.TamoHashChain
HEX64 = re.compile(r"[0-9a-f]{64}")


def test_new_chain_stats(chain):
    assert chain.get_stats() == {"total_records": 0, "current_sequence": 0, "engine": "tamo"}
    assert list(chain.get_stats()) == ["total_records", "current_sequence", "engine"]


def test_first_and_second_record_link(chain):
    first = chain.record("e1", "payload")
    assert list(first) == ["hash", "previous_hash", "sequence", "event_id", "timestamp_iso", "timestamp_ms", "engine"]
    assert first["sequence"] == 1 and first["previous_hash"] == "genesis" and first["event_id"] == "e1"
    assert first["engine"] == "tamo" and "data" not in first
    assert first["hash"] == Chain.sha256(f"1:genesis:e1:payload:{first['timestamp_ms']}")
    second = chain.record(event_id="e2", data="more")
    assert second["previous_hash"] == first["hash"] and second["sequence"] == 2
    assert second["hash"] == Chain.sha256(f"2:{first['hash']}:e2:more:{second['timestamp_ms']}")
    assert chain.get_stats() == {"total_records": 2, "current_sequence": 2, "engine": "tamo"}


@pytest.mark.parametrize("event_id, data", [("", ""), ("a:b", "c"), ("ünï\u20ac", "\U0001f600\x00")])
def test_hash_input_is_raw_utf8(chain, event_id, data):
    made = chain.record(event_id, data)
    expected = hashlib.sha256(f"1:genesis:{event_id}:{data}:{made['timestamp_ms']}".encode()).hexdigest()
    assert made["hash"] == expected


def test_timestamps_agree(chain):
    made = chain.record("e", "d")
    iso, ms = made["timestamp_iso"], made["timestamp_ms"]
    assert iso.endswith("+00:00")
    head, _, fraction = iso[: -len("+00:00")].partition(".")
    assert len(head) == 19 and len(fraction) in (0, 3, 6, 9) and fraction.isdigit() == bool(fraction)
    instant = datetime.strptime(head, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    assert int(instant.timestamp()) * 1000 + int((fraction or "0")[:3].ljust(3, "0")) == ms
    assert abs(ms / 1000 - datetime.now(timezone.utc).timestamp()) < 60


@pytest.mark.parametrize("text", ["", "abc", "é" * 1000, "x" * 1_000_003])
def test_sha256_matches_hashlib(text):
    digest = Chain.sha256(text)
    assert HEX64.fullmatch(digest)
    assert digest == hashlib.sha256(text.encode()).hexdigest()
    assert Chain().sha256(data=text) == digest


def test_sha256_known_vectors():
    assert Chain.sha256("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert Chain.sha256("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"


@pytest.mark.parametrize("bad", [b"abc", 5, None])
def test_sha256_refuses_non_str(bad):
    with pytest.raises(TypeError, match="^argument 'data': "):
        Chain.sha256(bad)


@pytest.mark.parametrize("chain_input, expected", [
    ([], {"valid": True, "length": 0}),
    ([("h1", "anything")], {"valid": True, "length": 1}),
    ([("h1", "genesis"), ("h2", "h1"), ("h3", "hX")], {"valid": False, "broken_at": 2, "expected": "h2", "found": "hX"}),
    ([("abc", "g"), ("x", "ABC")], {"valid": False, "broken_at": 1, "expected": "abc", "found": "ABC"}),
    ((("a", "g"), ("b", "a")), {"valid": True, "length": 2}),
    ([("é", "g"), ("b", "e\u0301")], {"valid": False, "broken_at": 1, "expected": "é", "found": "e\u0301"}),
])
def test_verify_chain_examples(chain, chain_input, expected):
    result = chain.verify_chain(chain_input)
    assert result == expected and list(result) == list(expected)


def test_verify_records_and_tampering(chain):
    records = [chain.record(f"e{i}", "x") for i in range(3)]
    pairs = [(r["hash"], r["previous_hash"]) for r in records]
    assert chain.verify_chain(chain=pairs) == {"valid": True, "length": 3}
    tampered_hash = list(pairs)
    tampered_hash[1] = ("forged", pairs[1][1])
    assert chain.verify_chain(tampered_hash)["broken_at"] == 2
    tampered_prev = list(pairs)
    tampered_prev[1] = (pairs[1][0], "forged")
    assert chain.verify_chain(tampered_prev)["broken_at"] == 1


class TupleChild(tuple):
    pass


def test_verify_accepts_any_sequence_of_tuples(chain):
    class Seq:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            raise RuntimeError("no length")  # the hint is optional

        def __getitem__(self, i):
            return self.items[i]

    assert chain.verify_chain(Seq([TupleChild(("a", "g")), ("b", "a")])) == {"valid": True, "length": 2}


class Sized:
    """A sequence of `items` whose __len__ answers `length`, or raises it."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class ListClaimingLength(list):
    def __len__(self):
        return 2**60


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("make", [
    lambda items: Sized(items, 2**60),
    lambda items: Sized(items, sys.maxsize),
    lambda items: Sized(items, 2**63),  # OverflowError, forgotten
    lambda items: Sized(items, -1),  # ValueError, forgotten
    lambda items: Sized(items, 0),
    lambda items: Sized(items, MemoryError()),
    lambda items: Sized(items, ArithmeticError("no length")),
    lambda items: ListClaimingLength(items),
], ids=["2**60", "maxsize", "2**63", "negative", "zero", "MemoryError", "ArithmeticError", "list-subclass"])
def test_length_is_only_a_hint(chain, make):
    pairs = [("a", "g"), ("b", "a"), ("c", "b")]
    assert chain.verify_chain(make(pairs[:1])) == {"valid": True, "length": 1}
    assert chain.verify_chain(make(pairs)) == {"valid": True, "length": 3}


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), Interrupt("stop")],
                         ids=lambda e: type(e).__name__)
def test_interrupt_in_length_propagates(chain, error):
    with pytest.raises(type(error)) as info:
        chain.verify_chain(Sized([("a", "g")], error))
    assert info.value is error
    assert chain.record("e", "d")["sequence"] == 1  # the borrow was released


def _plain_verify(pairs):
    for i in range(1, len(pairs)):
        if pairs[i][1] != pairs[i - 1][0]:
            return {"valid": False, "broken_at": i, "expected": pairs[i - 1][0], "found": pairs[i][1]}
    return {"valid": True, "length": len(pairs)}


class StrChild(str):
    pass


def _generated_chain(rng):
    """A chain of random texts (ASCII, non-ASCII, str subclasses, texts equal
    as code points but of other objects) with a few random breaks."""
    alphabet = ["a", "b", "0", "f", "\u00e9", "\u20ac", "\U0001f600", "\x00", "e\u0301"]

    def text():
        return "".join(rng.choice(alphabet) for _ in range(rng.choice([0, 1, 2, 64, 65])))

    def copy(t):
        kind = rng.randrange(3)
        return t if kind == 0 else (t.encode().decode() if kind == 1 else StrChild(t))

    n = rng.choice([0, 1, 2, 3, 10, 100, 1000])
    pairs, previous = [], text()
    for _ in range(n):
        digest = text()
        pair = (digest, copy(previous))
        pairs.append(TupleChild(pair) if rng.random() < 0.1 else pair)
        previous = digest
    for _ in range(rng.choice([0, 0, 1, 2])):
        if pairs:
            i = rng.randrange(len(pairs))
            k = rng.randrange(2)
            damaged = list(pairs[i])
            damaged[k] = damaged[k] + rng.choice(["", "x", "\u00e9"])[: 1]
            pairs[i] = tuple(damaged)
    return pairs


@pytest.mark.parametrize("seed", range(40))
def test_verify_chain_agrees_with_plain_definition(chain, seed):
    rng = random.Random(seed)
    pairs = _generated_chain(rng)
    want = _plain_verify(pairs)
    for shape in (list, tuple, lambda p: Sized(p, len(p))):
        got = chain.verify_chain(shape(pairs))
        assert got == want and list(got) == list(want)


@pytest.mark.parametrize("position", [0, 1, 5, 9])
@pytest.mark.parametrize("bad, error", [
    (("x", 5), TypeError),
    (["x", "y"], TypeError),
    (("x", "y", "z"), ValueError),
    (("x", "\udc80"), UnicodeEncodeError),
])
def test_conversion_failure_wins_over_an_earlier_break(chain, position, bad, error):
    pairs = [(f"h{i}", f"h{i - 1}") for i in range(10)]
    pairs[2] = ("h2", "broken")
    pairs[position] = bad
    for shape in (list, tuple, lambda p: Sized(p, len(p))):
        with pytest.raises(error):
            chain.verify_chain(shape(pairs))


def test_verify_chain_keeps_texts_of_a_transient_sequence(chain):
    """Items made on demand and dropped by the sequence right away: the
    reported texts stay intact."""
    class Fresh:
        def __len__(self):
            return 50

        def __getitem__(self, i):
            if i >= 50:
                raise IndexError
            found = "forged-\u00e9-" + str(i) if i == 30 else f"hash-\u00e9-{i - 1}"
            return (f"hash-\u00e9-{i}", found)

    assert chain.verify_chain(Fresh()) == {"valid": False, "broken_at": 30, "expected": "hash-\u00e9-29",
                                           "found": "forged-\u00e9-30"}


@pytest.mark.parametrize("bad, error, message", [
    ("abc", TypeError, "^argument 'chain': "),
    ({"a": "b"}, TypeError, "^argument 'chain': 'dict' object cannot be converted to 'Sequence'$"),
    ({("a", "b")}, TypeError, "^argument 'chain': 'set' object cannot be converted to 'Sequence'$"),
    ((x for x in []), TypeError, "^argument 'chain': 'generator' object cannot be converted to 'Sequence'$"),
    ([["a", "b"]], TypeError, "^argument 'chain': 'list' object cannot be converted to '"),
    ([("a", "b", "c")], ValueError, r"^expected tuple of length 2, but got tuple of length 3$"),
    ([("a",)], ValueError, r"^expected tuple of length 2, but got tuple of length 1$"),
    ([("a", 5)], TypeError, "^argument 'chain': 'int' object cannot be converted to '"),
    ([("a", "\udc80")], UnicodeEncodeError, "surrogates not allowed"),
])
def test_verify_chain_bad_input(chain, bad, error, message):
    with pytest.raises(error, match=message):
        chain.verify_chain(bad)
    assert chain.get_stats() == {"total_records": 0, "current_sequence": 0, "engine": "tamo"}


def test_iteration_error_propagates(chain):
    class Boom:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        chain.verify_chain(Boom())


def test_shared_borrow_during_verify(chain):
    seen = {}

    class Spy:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            seen["stats"] = chain.get_stats()
            seen["nested"] = chain.verify_chain([])
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                chain.record("e", "d")
            return ("h", "p")

    assert chain.verify_chain(Spy()) == {"valid": True, "length": 1}
    assert seen["stats"]["total_records"] == 0 and seen["nested"]["valid"]
    chain.record("e", "d")  # the borrow was released
    assert chain.get_stats()["total_records"] == 1
