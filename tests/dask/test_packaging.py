"""The wheel installs every module of veltar_dask beside veltar_core."""
import glob
import os
import re

import veltar_dask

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
    import subprocess
    import sys
    code = ("import sys, veltar_dask, veltar_dask.tasks, veltar_dask.blocks; "
            "print(sorted(m for m in ('dask', 'distributed') if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=True, timeout=60)
    assert result.stdout.strip() == "[]"
