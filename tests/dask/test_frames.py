"""The engines over a dask.dataframe: lazy, with the meta the partitions
have, equal to a plain loop, one engine per worker process however many
partitions, and a null or non-string text named by partition and row."""
import re

import pytest

import veltar_core
import veltar_dask
from conftest import needs_dask
from datasets import RISK_LEVELS, texts

pytestmark = needs_dask

VERDICT = ["is_injection", "risk_level", "matched_patterns", "heuristic_score",
           "heuristic_signals"]


def frame(values, dtype, partitions=5):
    """A pandas frame of the texts (with an index of its own and other
    columns) and the dask frame of it. An object column stays one (Dask
    would make it a string column, turning any value into a str)."""
    import dask
    import dask.dataframe
    import pandas
    index = pandas.Index([f"r{k}" for k in range(len(values))], name="key")
    local = pandas.DataFrame({"id": range(len(values)),
                              "body": pandas.Series(values, dtype=dtype, index=index),
                              "score": [k / 8 for k in range(len(values))]}, index=index)
    with dask.config.set({"dataframe.convert-string": dtype != "object"}):
        return local, dask.dataframe.from_pandas(local, npartitions=partitions, sort=False)


def assert_meta_is_what_partitions_hold(lazy, computed):
    assert list(lazy._meta.columns) == list(computed.columns)
    assert lazy._meta.dtypes.to_dict() == computed.dtypes.to_dict()
    for part in lazy.partitions:
        assert part.compute().dtypes.to_dict() == lazy._meta.dtypes.to_dict()


@pytest.mark.parametrize("dtype", ["object", "string[pyarrow]", "string[python]", "str",
                                   "category"])
def test_redact_dataframe_equals_loop(local_client, dtype):
    import pandas
    values = texts(300)
    local, dask_frame = frame(values, dtype)
    lazy = veltar_dask.redact_dataframe(dask_frame, field="body")
    assert type(lazy).__name__ == "DataFrame" and lazy.npartitions == dask_frame.npartitions
    computed = local_client.compute(lazy).result()
    scanner = veltar_core.TamoPiiScanner()
    # The frame as Dask holds it (its index may be of another string dtype).
    expected = local_client.compute(dask_frame).result()
    expected["body"] = [scanner.redact(t).redacted_text for t in values]
    assert computed["body"].tolist() == expected["body"].tolist()
    pandas.testing.assert_frame_equal(computed.drop(columns="body"),
                                      expected.drop(columns="body"))
    assert_meta_is_what_partitions_hold(lazy, computed)
    # The column keeps its dtype (a categorical one, that of its categories).
    kept = local["body"].dtype
    kept = kept.categories.dtype if dtype == "category" else dask_frame._meta["body"].dtype
    assert computed["body"].dtype == kept


@pytest.mark.parametrize("min_risk", ["low", "high"])
def test_screen_dataframe_equals_loop(local_client, min_risk):
    values = texts(300, seed=3)
    local, dask_frame = frame(values, "string[pyarrow]")
    lazy = veltar_dask.screen_dataframe(dask_frame, field="body", min_risk=min_risk)
    computed = local_client.compute(lazy).result()
    firewall = veltar_core.TamoFirewall()
    expected = []
    for key, row in local.iterrows():
        verdict = firewall.check(row["body"])
        if RISK_LEVELS.index(verdict.risk_level) >= RISK_LEVELS.index(min_risk):
            expected.append((key, row["id"], row["body"], verdict.to_dict()))
    assert list(computed.columns) == ["id", "body", "score"] + VERDICT
    assert computed.index.name == "key"
    found = [(key, row["id"], row["body"], {name: row[name] for name in VERDICT})
             for key, row in computed.iterrows()]
    # The lists of a verdict come back as they were made.
    assert [(k, i, b, dict(v, is_injection=bool(v["is_injection"]),
                           heuristic_score=float(v["heuristic_score"])))
            for k, i, b, v in found] == expected
    assert expected
    assert_meta_is_what_partitions_hold(lazy, computed)


def test_engines_are_built_once_per_worker(local_client):
    from veltar_dask import tasks
    _, many = frame(texts(400), "object", partitions=40)
    local_client.compute(veltar_dask.redact_dataframe(many, field="body")).result()
    local_client.compute(veltar_dask.screen_dataframe(many, field="body")).result()
    for counts in local_client.run(tasks.engine_builds).values():
        assert all(count == 1 for count in counts.values()), counts


@pytest.mark.parametrize("values, dtype, message", [
    (["a", "b", "c", None], "object", "row 1 (index 'r3') of partition 1: column 'body' is null"),
    (["a", "b", "c", None], "string[pyarrow]", "row 1 (index 'r3') of partition 1: "
                                                "column 'body' is null"),
    (["a", "b", "c", float("nan")], "str", "row 1 (index 'r3') of partition 1: "
                                           "column 'body' is null"),
    (["a", "b", "c", "d", 5], "object", "row 1 (index 'r4') of partition 1: "
                                        "column 'body' is int, not a str"),
    (["a", "b", "c", "d", b"x"], "object", "row 1 (index 'r4') of partition 1: "
                                           "column 'body' is bytes, not a str"),
    ([7], "int64", "row 0 (index 'r0') of partition 0: column 'body' is int, not a str"),
    (["a", "b", "c", "lone \ud800"], "object", "row 1 (index 'r3') of partition 1: "
                                               "column 'body' holds a lone surrogate"),
])
def test_bad_values_name_partition_and_row(local_client, values, dtype, message):
    _, dask_frame = frame(values, dtype, partitions=2)
    for make in (veltar_dask.redact_dataframe, veltar_dask.screen_dataframe):
        with pytest.raises(ValueError, match=re.escape(message)):
            local_client.compute(make(dask_frame, field="body")).result()


def test_what_cannot_be_screened_is_refused_at_once():
    import dask.dataframe
    import pandas
    _, dask_frame = frame(["a"], "object", partitions=1)
    with_verdict = dask.dataframe.from_pandas(pandas.DataFrame({"text": ["a"], "risk_level": [1]}),
                                              npartitions=1)
    for call, message in [
        (lambda: veltar_dask.redact_dataframe(pandas.DataFrame({"text": ["a"]})),
         "expected a dask.dataframe.DataFrame, not DataFrame"),
        (lambda: veltar_dask.redact_dataframe(dask_frame), "no column 'text' in the DataFrame"),
        (lambda: veltar_dask.screen_dataframe(dask_frame, field="body", min_risk="severe"),
         "unknown risk level 'severe'"),
        (lambda: veltar_dask.screen_dataframe(with_verdict),
         "the DataFrame already has column 'risk_level'"),
    ]:
        with pytest.raises(veltar_dask.JobError, match=message):
            call()
