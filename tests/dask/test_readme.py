"""The README's section on clusters runs as written on the local cluster: its
first shell block line by line, and its Python example as a script. (The
Python example is fenced as `py`: tests/python runs the `python` blocks,
which must not need Dask.)"""
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

import veltar_core
from conftest import needs_dask, package_path
from datasets import texts, write_csv, write_jsonl

pytestmark = needs_dask

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
TITLE = "## Screening a dataset on a cluster"


def section():
    text = README.read_text(encoding="utf-8")
    start = text.index(TITLE + "\n")
    end = text.find("\n## ", start + len(TITLE))
    return text[start:end if end >= 0 else None]


def inputs(directory):
    write_jsonl(directory / "transcripts.jsonl",
                [{"id": k, "text": t} for k, t in enumerate(texts(200))], bom=True)
    write_csv(directory / "prompts.csv", ["id", "prompt"],
              [[str(k), t] for k, t in enumerate(texts(200, seed=1))], crlf=True)
    chain = veltar_core.TamoHashChain()
    for name in ("audit-1.jsonl", "audit-2.jsonl"):
        write_jsonl(directory / name, [chain.record("e", str(k)) for k in range(50)])


def environment():
    return dict(os.environ, PYTHONPATH=package_path())


def test_shell_commands(tmp_path):
    inputs(tmp_path)
    block = re.findall(r"```sh\n(.*?)```", section(), re.S)[0]
    commands = [line for line in block.splitlines() if line and not line.startswith("#")]
    assert len(commands) == 3
    outputs = []
    for command in commands:
        assert command.startswith("python3 -m veltar_dask ")
        argv = [sys.executable] + shlex.split(command)[1:]
        done = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=300,
                              env=environment())
        assert done.returncode == 0, (command, done.stderr)
        outputs.append(done.stdout)
    for directory in ("redacted", "flagged"):
        with open(tmp_path / directory / "_summary.json") as f:
            assert json.load(f)["records"] == 200
    assert outputs[2] == '{"valid": true, "length": 100}\n'


def test_python_example(tmp_path):
    inputs(tmp_path)
    code = re.findall(r"```py\n(.*?)```", section(), re.S)
    assert len(code) == 1
    (tmp_path / "example.py").write_text(code[0])
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300, env=environment())
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("200 {")
    assert json.loads(lines[2].replace("'", '"').replace("True", "true")) == \
        {"valid": True, "length": 100}
