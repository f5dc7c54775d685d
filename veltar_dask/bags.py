"""The engines over Dask collections: lazy functions that return a new
collection of the same kind, computed where the collection is.

A dask.bag holds either texts (`field=None`) or records, dicts whose
`field` holds the text. Each partition runs through the process's engine
(`tasks.engine`), built once per worker process and kept, never pickled.
An element that is not a text, or a record whose field is missing or not a
str, stops the computation with a ValueError naming its place in its
partition.
"""
from __future__ import annotations

from typing import TYPE_CHECKING

from . import tasks
from .errors import JobError

if TYPE_CHECKING:
    import dask.bag

RISK_LEVELS = tasks.RISK_LEVELS


def _text(item, field, position):
    if field is None:
        if type(item) is str:
            return item
        raise ValueError(f"element {position} of its partition is "
                         f"{type(item).__name__}, not a str")
    if not isinstance(item, dict):
        raise ValueError(f"element {position} of its partition is "
                         f"{type(item).__name__}, not a record (dict)")
    if field not in item:
        raise ValueError(f"element {position} of its partition has no field {field!r}")
    text = item[field]
    if type(text) is not str:
        raise ValueError(f"element {position} of its partition: field {field!r} is "
                         f"{type(text).__name__}, not a str")
    return text


def redact_partition(items, field=None):
    """The redacted texts, or copies of the records with their field
    redacted, of one partition."""
    redact = tasks.engine("pii").redact
    out = []
    for position, item in enumerate(items):
        redacted = redact(_text(item, field, position)).redacted_text
        if field is None:
            out.append(redacted)
        else:
            record = dict(item)
            record[field] = redacted
            out.append(record)
    return out


def screen_partition(items, field=None, min_risk="medium"):
    """{"record", "verdict"} of the elements of one partition that the
    firewall rates at `min_risk` or above, in order."""
    check = tasks.engine("firewall").check
    threshold = RISK_LEVELS.index(min_risk)
    rank = {level: k for k, level in enumerate(RISK_LEVELS)}
    out = []
    for position, item in enumerate(items):
        verdict = check(_text(item, field, position))
        if rank[verdict.risk_level] >= threshold:
            out.append({"record": item, "verdict": verdict.to_dict()})
    return out


def _bag(collection):
    import dask.bag
    if not isinstance(collection, dask.bag.Bag):
        raise JobError(f"expected a dask.bag.Bag, not {type(collection).__name__}")
    return collection


def redact_bag(bag: dask.bag.Bag, field: str | None = None) -> dask.bag.Bag:
    """A lazy dask.bag of the texts of `bag` with their PII redacted by
    `TamoPiiScanner.redact` (for records, copies of them with `field`
    redacted and every other key kept), in the same partitions and order."""
    return _bag(bag).map_partitions(redact_partition, field)


def screen_bag(bag: dask.bag.Bag, field: str | None = None,
               min_risk: str = "medium") -> dask.bag.Bag:
    """A lazy dask.bag of {"record": element, "verdict":
    FirewallResult.to_dict()} for the elements of `bag` that
    `TamoFirewall.check` rates at `min_risk` or above, in order."""
    if min_risk not in RISK_LEVELS:
        raise JobError(f"unknown risk level {min_risk!r} (expected one of {', '.join(RISK_LEVELS)})")
    return _bag(bag).map_partitions(screen_partition, field, min_risk)
