"""What every suite under tests/ shares.

A missing package: under CI (CI=true, or VELTAR_REQUIRE_DEPENDENCIES=1, which
the Makefile sets for CI) a test that finds a package it needs missing fails
instead of skipping. `pytest.importorskip` then imports or fails, and the
suites' own checks for a package read VELTAR_REQUIRE_DEPENDENCIES.

The installed package: with VELTAR_INSTALLED_IN naming a virtual environment,
the suites test the packages installed there, and refuse to start if
veltar_core, veltar_stream or veltar_dask would come from anywhere else (a
build folder on the path, say).
"""
import importlib
import os
import pathlib

import pytest

if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
    os.environ["VELTAR_REQUIRE_DEPENDENCIES"] = "1"

if os.environ.get("VELTAR_REQUIRE_DEPENDENCIES") == "1":
    _importorskip = pytest.importorskip

    def _import_or_fail(*args, **kwargs):
        try:
            return _importorskip(*args, **kwargs)
        except pytest.skip.Exception as skipped:
            pytest.fail(f"{skipped.msg} (a missing package fails the test under CI)", pytrace=False)

    pytest.importorskip = _import_or_fail


def pytest_configure(config):
    venv = os.environ.get("VELTAR_INSTALLED_IN")
    if not venv:
        return
    root = pathlib.Path(venv).resolve()
    for name in ("veltar_core", "veltar_stream", "veltar_dask"):
        where = pathlib.Path(importlib.import_module(name).__file__).resolve()
        if not where.is_relative_to(root):
            raise pytest.UsageError(f"{name} comes from {where}, not from the environment {root}")
