#!/usr/bin/env python3
"""Checks the layer table of docs/ARCHITECTURE.md against the tree.

Reads the "May include" column of the table in its "Layers" section and
every file under src/ and include/kelvane/, and fails (exit status 1, one
line per fault) when a file depends on a layer its row does not allow:

- an `#include "folder/..."` of a folder (or header) not named in its row;
- a namespace-qualified name (`skills::SkillExecutionContext`) or a
  namespace opened to declare something (`namespace kelvane::skills {`) of
  such a folder, which an include check alone would miss behind a forward
  declaration. Comments and string literals are not read.

A file's own folder is always allowed. A cell names folders and headers in
backticks (`common`, `models/providers`, `models/model_records.h`); the
words "everything above" allow every folder of the rows above it, and
"nothing of ours" none. The public headers (include/kelvane/) may include
only the standard library, each other and nlohmann/json.

Usage: scripts/check_layers.py [SOURCE_DIR]
"""

import pathlib
import re
import sys

# Namespaces follow folders; `op` is the operator's.
NAMESPACE_FOLDERS = {
    "contracts": "contracts",
    "runtime": "runtime",
    "memory": "memory",
    "safety": "safety",
    "tools": "tools",
    "models": "models",
    "providers": "models/providers",
    "brain": "brain",
    "skills": "skills",
    "mission": "mission",
    "op": "operator",
    "portal": "portal",
    "desktop": "desktop",
    "agent": "agent",
}
SOURCE_SUFFIXES = {".h", ".cpp"}


def read_table(architecture):
    """[(folder, allowed set)] in table order, from the Layers section."""
    text = architecture.read_text(encoding="utf-8")
    section = re.search(r"^## 1\. Layers$(.*?)^## ", text, re.S | re.M)
    if not section:
        sys.exit(f"{architecture}: no '## 1. Layers' section")
    rows = []
    for line in section.group(1).splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 3:
            continue
        folder = re.fullmatch(r"`src/([a-z_/]+?)/?`", cells[0])
        if not folder:
            continue
        cell = cells[-1]
        allowed = set(re.findall(r"`([a-z_/.]+?)/?`", cell))
        if "everything above" in cell:
            allowed |= {name for name, _ in rows} | {"kelvane"}
        elif not allowed and "nothing of ours" not in cell:
            sys.exit(f"{architecture}: the row of src/{folder.group(1)} names nothing it may include")
        rows.append((folder.group(1), allowed))
    if not rows:
        sys.exit(f"{architecture}: the Layers table has no src/ rows")
    return rows


def strip_comments_and_strings(source):
    """The source with comments and string and character literals blanked,
    line breaks kept so that line numbers still hold."""
    out = []
    i = 0
    n = len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            j = source.find("\n", i)
            i = n if j < 0 else j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * source.count("\n", i, j))
            i = j
        elif c == "R" and source.startswith('R"', i) and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            open_paren = source.find("(", i + 2)
            delimiter = source[i + 2:open_paren]
            close = source.find(")" + delimiter + '"', open_paren)
            j = n if close < 0 else close + len(delimiter) + 2
            out.append('""' + "\n" * source.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def folder_of(relative, folders):
    """The table folder a path under src/ belongs to (the longest match)."""
    best = None
    for folder in folders:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def allows(allowed, folder, header=None):
    if folder in allowed or (header is not None and header in allowed):
        return True
    # A header named alone lets the names of its folder's namespace through:
    # which header declares a name is the include check's business.
    return header is None and any(entry.startswith(folder + "/") and entry.endswith(".h") for entry in allowed)


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
QUALIFIED = re.compile(r"(?<![\w:.>])(?:kelvane::)?((?:[a-z_]+::)+)(?=[A-Za-z_~])")
NAMESPACE = re.compile(r"\bnamespace\s+((?:[a-z_]+::)*[a-z_]+)\s*\{")


def namespace_folder(path_of_names, folders):
    """The folder a chain like `models::providers::` names, or None."""
    parts = [part for part in path_of_names.split("::") if part]
    if parts and parts[0] == "kelvane":
        parts = parts[1:]
    if not parts or parts[0] not in NAMESPACE_FOLDERS:
        return None
    folder = NAMESPACE_FOLDERS[parts[0]]
    if parts[0] == "models" and len(parts) > 1 and parts[1] == "providers":
        folder = "models/providers"
    return folder if folder in folders else None


def check_source(path, relative, own, allowed, folders, faults):
    raw = path.read_text(encoding="utf-8", errors="replace")
    for match in INCLUDE.finditer(raw):
        header = match.group(1)
        line = raw.count("\n", 0, match.start()) + 1
        if "/" not in header:
            continue  # a file of its own folder
        target = "kelvane" if header.startswith("kelvane/") else folder_of(header, folders)
        if target is None or target == own:
            continue
        if not allows(allowed, target, header):
            faults.append(f"{relative}:{line}: src/{own} may not include \"{header}\" (layer {target})")
    code = strip_comments_and_strings(raw)
    for match in NAMESPACE.finditer(code):
        chain = match.group(1)
        if not chain.startswith("kelvane"):
            continue
        target = namespace_folder(chain, folders)
        if target is None or target == own or allows(allowed, target):
            continue
        line = code.count("\n", 0, match.start()) + 1
        faults.append(f"{relative}:{line}: src/{own} declares into namespace {chain} (layer {target})")
    for match in QUALIFIED.finditer(code):
        target = namespace_folder(match.group(1), folders)
        if target is None or target == own or allows(allowed, target):
            continue
        line = code.count("\n", 0, match.start()) + 1
        faults.append(f"{relative}:{line}: src/{own} names {match.group(1)} (layer {target})")


def check_public(path, relative, faults):
    raw = path.read_text(encoding="utf-8", errors="replace")
    code = strip_comments_and_strings(raw)
    for match in INCLUDE.finditer(raw):
        if not match.group(1).startswith("kelvane/"):
            line = raw.count("\n", 0, match.start()) + 1
            faults.append(f"{relative}:{line}: a public header may include only kelvane/ headers, "
                          f"the standard library and nlohmann/json, not \"{match.group(1)}\"")
    for match in SYSTEM_INCLUDE.finditer(code):
        header = match.group(1)
        if header != "nlohmann/json.hpp" and not re.fullmatch(r"[a-z_]+", header):
            line = code.count("\n", 0, match.start()) + 1
            faults.append(f"{relative}:{line}: a public header may include only kelvane/ headers, "
                          f"the standard library and nlohmann/json, not <{header}>")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    rows = read_table(root / "docs" / "ARCHITECTURE.md")
    table = dict(rows)
    folders = set(table) | {"kelvane"}
    faults = []
    src = root / "src"
    checked = 0
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        own = folder_of(relative, table)
        if own is None:
            faults.append(f"src/{relative}: its folder has no row in the Layers table")
            continue
        check_source(path, "src/" + relative, own, table[own], folders, faults)
        checked += 1
    for path in sorted((root / "include" / "kelvane").glob("*.h")):
        check_public(path, path.relative_to(root).as_posix(), faults)
        checked += 1
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layer fault(s); the allowed dependencies are the table of docs/ARCHITECTURE.md")
        return 1
    print(f"layers: {checked} files follow the table of docs/ARCHITECTURE.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
