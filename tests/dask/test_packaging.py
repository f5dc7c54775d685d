"""The wheel installs every module of veltar_dask beside veltar_core."""
import glob
import importlib.util
import os
import re
import site
import subprocess
import sys
import textwrap

import pytest

import veltar_dask
from conftest import needs_dask, package_path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_meson_installs_every_module_and_the_typed_marker():
    with open(os.path.join(ROOT, "meson.build")) as f:
        listed = set(re.findall(r"'(veltar_dask/[^']+)'", f.read()))
    package = os.path.dirname(veltar_dask.__file__)
    present = {os.path.relpath(path, os.path.dirname(package))
               for path in glob.glob(os.path.join(package, "*.py"))}
    assert listed == present | {"veltar_dask/py.typed"}
    assert os.path.isfile(os.path.join(package, "py.typed"))


def test_package_imports_without_dask_at_import_time():
    code = ("import sys, veltar_dask, veltar_dask.tasks, veltar_dask.blocks; "
            "print(sorted(m for m in ('dask', 'distributed') if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=True, timeout=60)
    assert result.stdout.strip() == "[]"


# Under CI a missing mypy is no reason to skip: the tests run, and fail.
needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None
                                and os.environ.get("VELTAR_REQUIRE_DEPENDENCIES") != "1",
                                reason="mypy is not installed (the extra `test` brings it)")


@needs_dask
@needs_mypy
def test_type_checker_reads_the_collection_functions(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        import dask.bag
        import dask.dataframe
        import veltar_dask

        source = dask.dataframe.from_dict({"text": ["a"]}, npartitions=1)
        frame: dask.dataframe.DataFrame = veltar_dask.redact_dataframe(source)
        flagged: dask.dataframe.DataFrame = veltar_dask.screen_dataframe(
            frame, field="text", min_risk="high")
        bag: dask.bag.Bag = veltar_dask.screen_bag(dask.bag.from_sequence(["a"]), field=None)
        veltar_dask.screen_dataframe(frame, field=5)
        veltar_dask.redact_dataframe(bag)
    """), encoding="utf-8")
    # An installed package is found where it is installed: mypy refuses a
    # site-packages folder on its search path.
    installed = {os.path.realpath(folder) for folder in site.getsitepackages()}
    search = [folder for folder in package_path().split(os.pathsep)
              if os.path.realpath(folder) not in installed]
    env = dict(os.environ, MYPYPATH=os.pathsep.join(search), PYTHONPATH=package_path())
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir",
                           os.devnull, "use.py"], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)
    errors = [line for line in done.stdout.splitlines() if ": error: " in line]
    assert [line.split(":")[1] for line in errors] == ["11", "12"], done.stdout
    assert all("[arg-type]" in line for line in errors), done.stdout
