"""The engines over a dask.dataframe: lazy functions over a text column that
return a new DataFrame, computed partition by partition where the data is.

Each partition runs through the process's engine (`tasks.engine`), built
once per worker process and kept, never pickled. The result's `meta` is what
the partition function returns for the input's empty `meta`, so the dtypes
Dask announces are the dtypes the partitions have. A value of the text
column that is null or not a str stops the computation with a ValueError
naming its partition, its row's position in the partition and its index
label.
"""
from __future__ import annotations

from typing import TYPE_CHECKING

from . import tasks
from .errors import JobError

if TYPE_CHECKING:
    import dask.dataframe
    import pandas

RISK_LEVELS = tasks.RISK_LEVELS

# The columns screen_dataframe adds, FirewallResult.to_dict()'s keys, with
# the dtype of each.
VERDICT_COLUMNS = {"is_injection": "bool", "risk_level": "string",
                   "matched_patterns": "object", "heuristic_score": "float64",
                   "heuristic_signals": "object"}


def _kind(value):
    import pandas
    if value is None or value is pandas.NA or value is pandas.NaT or (
            isinstance(value, float) and value != value):
        return "null"
    return type(value).__name__


def _place(partition_info, position, label):
    number = "its partition" if partition_info is None else f"partition {partition_info['number']}"
    return f"row {position} (index {label!r}) of {number}"


def _texts(part, field, partition_info):
    """The values of the text column of a partition, all str."""
    values = part[field].tolist()
    for position, value in enumerate(values):
        if type(value) is not str:
            raise ValueError(f"{_place(partition_info, position, part.index[position])}: "
                             f"column {field!r} is {_kind(value)}, not a str")
    return values


def _apply(operation, values, part, field, partition_info):
    """operation(value) for every value; a lone surrogate, which the engines
    cannot encode, is an error naming its row."""
    results = []
    try:
        for value in values:
            results.append(operation(value))
    except UnicodeEncodeError:
        position = len(results)
        raise ValueError(f"{_place(partition_info, position, part.index[position])}: "
                         f"column {field!r} holds a lone surrogate") from None
    return results


def _text_dtype(dtype):
    """The dtype of a redacted column: the input's, but for a categorical
    column, whose redacted values are not among its categories: the dtype
    of the categories."""
    import pandas
    if isinstance(dtype, pandas.CategoricalDtype):
        return dtype.categories.dtype
    return dtype


def redact_frame_partition(part: pandas.DataFrame, field: str,
                           partition_info: dict | None = None) -> pandas.DataFrame:
    """The partition with the PII of column `field` redacted, every other
    column, the index and the column's dtype kept."""
    import pandas
    values = _texts(part, field, partition_info)
    redact = tasks.engine("pii").redact if values else None
    redacted = [result.redacted_text for result in _apply(redact, values, part, field,
                                                          partition_info)]
    out = part.copy(deep=False)
    out[field] = pandas.Series(redacted, index=part.index, dtype=_text_dtype(part[field].dtype))
    return out


def screen_frame_partition(part: pandas.DataFrame, field: str, min_risk: str,
                           partition_info: dict | None = None) -> pandas.DataFrame:
    """The rows of the partition that the firewall rates at `min_risk` or
    above, in order, with their index, and the verdict's VERDICT_COLUMNS."""
    import pandas
    values = _texts(part, field, partition_info)
    check = tasks.engine("firewall").check if values else None
    threshold = RISK_LEVELS.index(min_risk)
    rank = {level: k for k, level in enumerate(RISK_LEVELS)}
    kept, verdicts = [], []
    for position, verdict in enumerate(_apply(check, values, part, field, partition_info)):
        if rank[verdict.risk_level] >= threshold:
            kept.append(position)
            verdicts.append(verdict.to_dict())
    out = part.iloc[kept].copy()
    for name, dtype in VERDICT_COLUMNS.items():
        out[name] = pandas.Series([verdict[name] for verdict in verdicts], index=out.index,
                                  dtype=dtype)
    return out


def _frame(collection, field):
    import dask.dataframe
    if not isinstance(collection, dask.dataframe.DataFrame):
        raise JobError(f"expected a dask.dataframe.DataFrame, not {type(collection).__name__}")
    if field not in collection.columns:
        raise JobError(f"no column {field!r} in the DataFrame (its columns: "
                       f"{', '.join(map(repr, collection.columns))})")
    if list(collection.columns).count(field) > 1:
        raise JobError(f"the DataFrame names column {field!r} twice")
    return collection


def redact_dataframe(frame: dask.dataframe.DataFrame,
                     field: str = "text") -> dask.dataframe.DataFrame:
    """A lazy dask.dataframe.DataFrame: `frame` with the PII of its text
    column `field` redacted by `TamoPiiScanner.redact`, every other column,
    the index, the partitions and the dtypes kept."""
    frame = _frame(frame, field)
    return frame.map_partitions(redact_frame_partition, field,
                                meta=redact_frame_partition(frame._meta, field))


def screen_dataframe(frame: dask.dataframe.DataFrame, field: str = "text",
                     min_risk: str = "medium") -> dask.dataframe.DataFrame:
    """A lazy dask.dataframe.DataFrame of the rows of `frame` that
    `TamoFirewall.check` rates at `min_risk` or above on column `field`, in
    order and with their index, each with the verdict's columns
    is_injection, risk_level, matched_patterns, heuristic_score and
    heuristic_signals (FirewallResult.to_dict()'s keys) after its own."""
    if min_risk not in RISK_LEVELS:
        raise JobError(f"unknown risk level {min_risk!r} "
                       f"(expected one of {', '.join(RISK_LEVELS)})")
    frame = _frame(frame, field)
    taken = [name for name in VERDICT_COLUMNS if name in frame.columns]
    if taken:
        raise JobError(f"the DataFrame already has column {taken[0]!r}, which the verdict adds")
    return frame.map_partitions(screen_frame_partition, field, min_risk,
                                meta=screen_frame_partition(frame._meta, field, min_risk))
