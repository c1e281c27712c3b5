"""What the build-time generators share: writing a generated file only when its text changed."""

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
