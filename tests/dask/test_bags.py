"""The engines over a dask.bag: lazy, in order, equal to a plain loop, and
one engine per worker process however many partitions."""
import pytest

import veltar_core
import veltar_dask
from conftest import needs_dask
from datasets import RISK_LEVELS, texts

pytestmark = needs_dask


def bag_of(items, partitions=7):
    import dask.bag
    return dask.bag.from_sequence(items, npartitions=partitions)


def test_redact_bag_of_texts_and_of_records(local_client):
    values = texts(300)
    scanner = veltar_core.TamoPiiScanner()
    expected = [scanner.redact(t).redacted_text for t in values]
    bag = bag_of(values)
    lazy = veltar_dask.redact_bag(bag)
    assert type(lazy).__name__ == "Bag" and lazy.npartitions == bag.npartitions > 1
    assert local_client.compute(lazy).result() == expected
    records = [{"id": k, "body": t, "meta": [k]} for k, t in enumerate(values)]
    done = local_client.compute(veltar_dask.redact_bag(bag_of(records), field="body")).result()
    assert done == [dict(r, body=e) for r, e in zip(records, expected)]
    assert records[1]["body"] == values[1]  # the input records are not changed


@pytest.mark.parametrize("min_risk", ["low", "high"])
def test_screen_bag(local_client, min_risk):
    values = texts(300, seed=3)
    firewall = veltar_core.TamoFirewall()
    expected = []
    for text in values:
        verdict = firewall.check(text)
        if RISK_LEVELS.index(verdict.risk_level) >= RISK_LEVELS.index(min_risk):
            expected.append({"record": {"text": text}, "verdict": verdict.to_dict()})
    records = [{"text": t} for t in values]
    lazy = veltar_dask.screen_bag(bag_of(records), field="text", min_risk=min_risk)
    assert local_client.compute(lazy).result() == expected


def test_engines_are_built_once_per_worker(local_client):
    from veltar_dask import tasks
    lazy = veltar_dask.redact_bag(bag_of(texts(400), partitions=40))
    local_client.compute(lazy).result()
    local_client.compute(veltar_dask.screen_bag(bag_of(texts(400), partitions=40))).result()
    for counts in local_client.run(tasks.engine_builds).values():
        assert all(count == 1 for count in counts.values()), counts


@pytest.mark.parametrize("items, field, message", [
    (["a", 5], None, "element 1 of its partition is int, not a str"),
    ([{"text": "a"}, "b"], "text", "element 1 of its partition is str, not a record"),
    ([{"text": "a"}, {"body": "b"}], "text", "element 1 of its partition has no field 'text'"),
    ([{"text": None}], "text", "element 0 of its partition: field 'text' is NoneType, not a str"),
])
def test_bad_elements(local_client, items, field, message):
    for make in (veltar_dask.redact_bag, veltar_dask.screen_bag):
        with pytest.raises(ValueError, match=message):
            local_client.compute(make(bag_of(items, 1), field=field)).result()


def test_only_bags_and_known_risk_levels():
    with pytest.raises(veltar_dask.JobError, match="expected a dask.bag.Bag, not list"):
        veltar_dask.redact_bag(["a"])
    with pytest.raises(veltar_dask.JobError, match="unknown risk level 'severe'"):
        veltar_dask.screen_bag(bag_of(["a"]), min_risk="severe")
