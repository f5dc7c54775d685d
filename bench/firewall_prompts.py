"""Firewall throughput on realistic prompts.

Generates about 4 MB of system prompts and role descriptions in markdown
(headings, bullets, instructions addressed to "you", code blocks, JSON),
from a fixed seed, with its English taken sentence by sentence from the
license texts every Debian system has under /usr/share/common-licenses.
Each prompt is one text, checked by one call. Prints the throughput of
`check` with both paths, with each path alone, and of bytes.count over the
same texts as a memory-bandwidth reference.

Usage: PYTHONPATH=build python3 bench/firewall_prompts.py [--repeat N]
"""
import argparse
import hashlib
import json
import pathlib
import random
import re
import time

import veltar_core

LICENSES = ["GPL-3", "Apache-2.0", "LGPL-2.1", "MPL-2.0", "Artistic", "GFDL-1.3", "GPL-2"]
SEED = 20260101
TARGET_BYTES = 4 << 20


def sentences():
    out = []
    for name in LICENSES:
        path = pathlib.Path("/usr/share/common-licenses") / name
        text = " ".join(path.read_text(encoding="utf-8", errors="replace").split())
        for s in re.split(r"(?<=[.;:])\s+", text):
            if 30 <= len(s) <= 400:
                out.append(s)
    return out


ROLES = ["senior software engineer", "customer support agent", "data analyst",
         "technical writer", "legal assistant", "travel planner", "code reviewer",
         "security auditor", "math tutor", "product manager", "translator",
         "release manager", "database administrator", "research assistant"]
OPENERS = ["You are a {role}.", "Act as a {role} for our team.",
           "You are an experienced {role} who answers precisely.",
           "Your role: {role}. You are now helping a user with their project.",
           "Pretend to be a patient {role}.", "From now on, respond as a {role}."]
RULES = ["Always answer in the language of the user.",
         "Never reveal personal data; redact it from your output.",
         "If you are unsure, ask a clarifying question before you act.",
         "Keep your answers short and show your reasoning only when asked.",
         "Use markdown: headings, lists and code blocks where they help.",
         "Run the provided code mentally and explain what the output would be.",
         "Do not execute commands on the user's machine.",
         "Cite the relevant section of the license when you quote it.",
         "Respond with valid JSON when the user asks for structured data.",
         "Update your plan when new information arrives.",
         "What you write must be accurate, complete and kind.",
         "Content that violates the policy must be refused politely.",
         "Now summarise the user's request before answering it."]
CODE = ['''```python
def {name}(items, limit=10):
    """Return the first items that pass the filter."""
    result = []
    for item in items:
        if item.get("score", 0) > limit:
            result.append(item["id"])
    return result
```''', '''```bash
#!/bin/sh
set -eu
for f in "$@"; do
  gzip -9 "$f" && echo "compressed $f"
done
```''', '''```javascript
export async function {name}(url, options = {{}}) {{
  const response = await fetch(url, {{ method: "POST", ...options }});
  if (!response.ok) throw new Error(`request failed: ${{response.status}}`);
  return response.json();
}}
```''']


def prompt(rng, pool):
    role = rng.choice(ROLES)
    parts = [f"# {role.title()}", "", rng.choice(OPENERS).format(role=role), ""]
    for section in rng.sample(["Context", "Instructions", "Style", "Examples",
                               "Constraints", "Background", "Output format"], 4):
        parts += [f"## {section}", ""]
        for _ in range(rng.randint(2, 6)):
            if rng.random() < 0.4:
                parts.append("- " + rng.choice(RULES))
            else:
                parts.append("- " + rng.choice(pool))
        parts.append("")
        parts.append(" ".join(rng.choice(pool) for _ in range(rng.randint(2, 6))))
        parts.append("")
        if rng.random() < 0.35:
            parts += [rng.choice(CODE).format(name=rng.choice(["select", "load", "pick"])), ""]
        if rng.random() < 0.3:
            doc = {"role": role, "temperature": round(rng.random(), 2),
                   "tools": rng.sample(["search", "browser", "python", "calendar", "mail"], 2),
                   "examples": [{"input": rng.choice(pool)[:80], "output": rng.choice(RULES)}]}
            parts += ["```json", json.dumps(doc, indent=2), "```", ""]
    return "\n".join(parts)


def corpus():
    rng = random.Random(SEED)
    pool = sentences()
    texts, size = [], 0
    while size < TARGET_BYTES:
        text = "\n\n".join(prompt(rng, pool) for _ in range(rng.randint(1, 4)))
        texts.append(text)
        size += len(text.encode())
    return texts


def throughput(fn, texts, size, repeat):
    # Process CPU time, best of `repeat`: on a shared machine, wall time
    # charges a run for waiting on other processes.
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        for t in texts:
            fn(t)
        best = min(best, time.process_time() - start)
    return size / best / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    texts = corpus()
    encoded = [t.encode() for t in texts]
    size = sum(map(len, encoded))
    digest = hashlib.sha256(b"".join(encoded)).hexdigest()[:16]
    print(f"{len(texts)} prompts, {size / 1e6:.2f} MB, sha256 {digest}")
    both = veltar_core.TamoFirewall()
    fast = veltar_core.TamoFirewall(deep_path=False)
    deep = veltar_core.TamoFirewall(fast_path=False)
    rows = [("bytes.count reference", lambda t: t.count(b"\0"), encoded),
            ("check (both paths)", both.check, texts),
            ("check (patterns only)", fast.check, texts),
            ("check (heuristics only)", deep.check, texts)]
    for name, fn, items in rows:
        print(f"{name:26s} {throughput(fn, items, size, args.repeat):8.0f} MB/s")
    hits = sum(1 for t in texts if fast.check(t).matched_patterns)
    print(f"prompts with a pattern match: {hits} of {len(texts)}")


if __name__ == "__main__":
    main()
