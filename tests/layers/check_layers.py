#!/usr/bin/env python3
"""Checks the include rules of src/ against the layer order README gives.

README's layout table lists the folders of src/ from the bottom up; a folder
may include only folders listed before it (and itself). The HTTP library stays
behind the frame: only src/api/frame includes cpp-httplib. Prints every
offending include and exits 1 when there is one.

    check_layers.py [REPO_ROOT]
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])

# Rows of the layout table: | `folder/` | what lives there |
order = re.findall(r"^\| `([a-z_/]+)/` \|", (root / "README.md").read_text(encoding="utf-8"), re.M)
if not order:
    sys.exit("check_layers: no layout table found in README.md")
rank = {folder: i for i, folder in enumerate(order)}


def layer_of(path: str):
    """The longest listed folder that `path` (relative to src/) lies in."""
    best = None
    for folder in order:
        if (path == folder or path.startswith(folder + "/")) and (best is None or len(folder) > len(best)):
            best = folder
    return best


include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
faults = []
src = root / "src"
for file in sorted(src.rglob("*")):
    if file.suffix not in (".cpp", ".hpp", ".h", ".cc"):
        continue
    relative = file.relative_to(src).as_posix()
    own = layer_of(relative)
    if own is None:
        faults.append(f"src/{relative}: its folder is not in README's layout table")
        continue
    text = file.read_text(encoding="utf-8", errors="replace")
    for match in include.finditer(text):
        bracket, target = match.groups()
        line = text.count("\n", 0, match.start()) + 1
        if target in ("httplib.h",) and not (own == "api/frame"):
            faults.append(f"src/{relative}:{line}: includes cpp-httplib outside src/api/frame")
            continue
        if bracket != '"':
            continue
        theirs = layer_of(target)
        if theirs is None:
            continue  # beside the file, or not one of ours
        if rank[theirs] > rank[own]:
            faults.append(f"src/{relative}:{line}: {own}/ includes \"{target}\" from {theirs}/, "
                          f"which README lists after it")

for fault in faults:
    print(fault)
print(f"check_layers: {len(faults)} fault(s) in the include rules of src/ ({len(order)} folders in order)")
sys.exit(1 if faults else 0)
