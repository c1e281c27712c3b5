"""What the build-time generators share: reading a tab-separated table, and writing a generated
file only when its text changed."""

import os


def write_if_changed(path, text):
    """Writes text to path through a temporary file, leaving the file (and its time, so nothing
    that depends on it rebuilds) alone when it already holds that text."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def table_rows(path, columns, fail):
    """The rows of a tab-separated table, each a dict of the columns' cells ("-" read as empty)
    with its line number under "line"; lines that begin with "#" are comments. fail(path, line,
    message) is called for a row with another number of cells or an empty cell."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for number, text in enumerate(lines, 1):
        if text.startswith("#"):
            continue
        cells = text.split("\t")
        if len(cells) != len(columns):
            fail(path, number, f"{len(cells)} columns, want {len(columns)}")
        if any(c == "" for c in cells):
            fail(path, number, 'an empty cell (write "-")')
        row = dict(zip(columns, ("" if c == "-" else c for c in cells)))
        row["line"] = number
        yield number, row
