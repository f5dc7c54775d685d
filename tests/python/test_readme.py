"""Every Python example in the README runs as written, and every link in it
leads somewhere."""
import pathlib
import re
import urllib.parse

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
TEXT = README.read_text(encoding="utf-8")
BLOCKS = re.findall(r"```python\n(.*?)```", TEXT, re.S)
# Inline links and images, [text](target) and ![text](target), outside code
# blocks and code spans.
PROSE = re.sub(r"`[^`\n]*`", "", re.sub(r"```.*?```", "", TEXT, flags=re.S))
LINKS = re.findall(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", PROSE)


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example(code):
    exec(compile(code, str(README), "exec"), {})


def test_readme_has_examples():
    assert BLOCKS


def _anchors():
    """The fragment of each heading's link, as GitHub derives it."""
    anchors = set()
    for heading in re.findall(r"^#+\s+(.*?)\s*$", PROSE, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        anchors.add(slug)
    return anchors


@pytest.mark.parametrize("target", LINKS)
def test_readme_link_resolves(target):
    parts = urllib.parse.urlsplit(target)
    assert parts.scheme in ("", "http", "https"), target
    if parts.scheme:
        assert parts.netloc, target
        return
    if parts.path:
        path = README.parent / urllib.parse.unquote(parts.path)
        assert path.exists(), f"{target}: no {path.relative_to(README.parent)} beside the README"
    else:
        assert parts.fragment in _anchors(), f"{target}: no such heading"


def test_readme_has_links():
    assert LINKS
