#!/usr/bin/env python3
"""Every file and every function, type or member that docs/architecture.md
names in backticks exists in the tree, so that the map cannot drift from the
code unseen. Paths are looked up from the root, src/ and tools/ (with
{h,cpp} alternatives expanded); a name such as `Pipeline::close()` or
`BatchQueue::mu_` must appear as a whole word, each part of it, somewhere
in src/ or tools/. Spans that are no name (texts, flags, settings, URL
paths, placeholders such as <concern>) are passed over.

  tests/map_names.py ROOT
"""
import re
import sys
from pathlib import Path

SOURCE_DIRS = ("src", "tools")
SUFFIXES = {".h", ".cpp", ".cmake", ".sh", ".py", ".html", ".md", ".txt"}
NAME = re.compile(r"^~?[A-Za-z_][A-Za-z0-9_]*(::~?[A-Za-z_][A-Za-z0-9_]*)*(\(.*\))?$")
PATH = re.compile(r"^[A-Za-z0-9_./-]+(\.\{[a-z,]+\}|\.[a-z]+)$")


def expand(span):
    m = re.match(r"^(.*)\.\{([a-z,]+)\}$", span)
    if not m:
        return [span]
    return [m.group(1) + "." + ext for ext in m.group(2).split(",")]


def path_exists(root, span):
    for p in expand(span):
        if not any((root / base / p).exists() for base in ("", "src", "tools")):
            return False
    return True


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    doc = (root / "docs" / "architecture.md").read_text(encoding="utf-8")
    words = set()
    for d in SOURCE_DIRS:
        for f in (root / d).rglob("*"):
            if f.is_file() and f.suffix in SUFFIXES:
                words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f.read_text(encoding="utf-8",
                                                                              errors="replace")))
    missing = []
    checked = 0
    for span in sorted(set(re.findall(r"`([^`\n]+)`", doc))):
        if "/" in span and PATH.match(span) and Path(expand(span)[0]).suffix in SUFFIXES:
            checked += 1
            if not path_exists(root, span):
                missing.append(f"file {span}")
        elif NAME.match(span):
            name = span.split("(", 1)[0]
            checked += 1
            for part in name.replace("~", "").split("::"):
                if part not in words:
                    missing.append(f"name {span} ({part})")
                    break
    for m in missing:
        print(f"docs/architecture.md names {m}, which the tree does not have")
    print(f"map names: {checked} checked, {len(missing)} missing")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
