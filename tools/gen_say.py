#!/usr/bin/env python3
"""Turns the failure sentences (server/api/fail/say/sentences/*.tsv) into constant tables.

Each file holds the rows of one module, tab-separated, in ascending byte order of the key:

  key  action  en  en_next  zh  zh_next

Checks every row against the catalogue of refusals (server/api/fail/catalogue.tsv) and writes
one C++ source with the sorted key table and a sentence table per language, in the order of the
keys. The tables hold no pointers: every text is an offset and a length into one pool (the keys
first, together, for the binary search), so they stay read-only data that the loader never writes
when the program starts. A fault stops the build naming the file and line.

  gen_say.py --catalogue CATALOGUE.tsv --out OUT.cc [--strict] SENTENCES.tsv...

Without --strict a module with no sentence file yet is not asked for its catalogue keys.
"""

import argparse
import os
import re
import sys

# Importing the catalogue's own reader must leave no byte-code cache in the source tree.
sys.dont_write_bytecode = True

import gen_fail  # noqa: E402
from genfile import write_if_changed  # noqa: E402

ACTIONS = ("retry", "wait", "open_settings", "sign_in", "check_server", "update")
KEY = re.compile(r"([a-z]+)\.[a-z0-9]+(_[a-z0-9]+)*")
PLACEHOLDER = re.compile(r"\{([a-z][a-z0-9_]*)\}")
# A lone opening brace before a name's character means a placeholder, which must then be well
# formed; text in double braces ("{{node.field}}") is the sentence's own.
LONE_BRACE = re.compile(r"(?<!\{)\{(?=[A-Za-z0-9_])")
COLUMNS = ("key", "action", "en", "en_next", "zh", "zh_next")


def fail(path, line, message):
    sys.exit(f"{path}:{line}: {message}")


def read_catalogue(path):
    """The catalogue's keys with the names of their arguments and their lines."""
    return {r["key"]: ({name for name, _ in r["args"]}, r["line"]) for r in gen_fail.read(path)}


def placeholders(path, number, column, text):
    """The placeholder names of a text, after checking that every one is well formed."""
    for m in LONE_BRACE.finditer(text):
        if not PLACEHOLDER.match(text, m.start()):
            fail(path, number, f"{column}: a malformed placeholder at {text[m.start():][:24]!r}")
    if "\\n" in text:
        fail(path, number, f"{column}: an escaped line break")
    return set(PLACEHOLDER.findall(text))


def read_sentences(path, catalogue):
    module = os.path.splitext(os.path.basename(path))[0]
    rows = []
    try:
        with open(path, encoding="utf-8", newline="\n") as f:
            lines = f.read().split("\n")
    except UnicodeDecodeError as e:
        fail(path, e.object[:e.start].count(b"\n") + 1, "not UTF-8")
    if lines and lines[-1] == "":
        lines.pop()
    previous = None
    for number, line in enumerate(lines, 1):
        if line.startswith("#"):
            continue
        if "\r" in line:
            fail(path, number, "a carriage return")
        cols = line.split("\t")
        if len(cols) != len(COLUMNS):
            fail(path, number, f"{len(cols)} columns, want {len(COLUMNS)}")
        for name, cell in zip(COLUMNS, cols):
            if cell == "" or cell != cell.strip():
                fail(path, number, f"{name}: empty, or blank at an end (write - for none)")
        key, action, en, en_next, zh, zh_next = cols
        m = KEY.fullmatch(key)
        if not m:
            fail(path, number, f"bad key {key!r}")
        if m.group(1) != module:
            fail(path, number, f"key {key} belongs in {m.group(1)}.tsv")
        if previous is not None and key.encode() <= previous.encode():
            fail(path, number, f"key {key} " + ("twice" if key == previous else f"after {previous}: "
                                                 "rows go in ascending byte order"))
        previous = key
        if action != "-" and action not in ACTIONS:
            fail(path, number, f"unknown action {action!r}")
        if en == "-" or zh == "-":
            fail(path, number, "a key without its sentence")
        if (en_next == "-") != (zh_next == "-"):
            fail(path, number, "a next step in one language only")
        used_en = placeholders(path, number, "en", en) | placeholders(path, number, "en_next",
                                                                       en_next)
        used_zh = placeholders(path, number, "zh", zh) | placeholders(path, number, "zh_next",
                                                                      zh_next)
        if not used_zh <= used_en:
            fail(path, number, f"zh uses {sorted(used_zh - used_en)}, which en does not")
        if key in catalogue:
            allowed = catalogue[key][0]
            if not used_en <= allowed:
                fail(path, number, f"{sorted(used_en - allowed)} not among the arguments of {key}")
        rows.append(dict(key=key, action="" if action == "-" else action, en=en,
                         en_next="" if en_next == "-" else en_next, zh=zh,
                         zh_next="" if zh_next == "-" else zh_next))
    return module, rows


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--catalogue", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("sentences", nargs="+")
    opts = parser.parse_args()

    catalogue = read_catalogue(opts.catalogue)
    modules = {}
    for path in sorted(opts.sentences):
        module, rows = read_sentences(path, catalogue)
        if module in modules:
            sys.exit(f"{path}: a second file of module {module}")
        modules[module] = (path, rows)
    if not any(rows for _, rows in modules.values()):
        sys.exit("no sentences")
    rows = [row for module in sorted(modules) for row in modules[module][1]]
    keys = [row["key"] for row in rows]
    rows.sort(key=lambda row: row["key"].encode())
    if len(set(keys)) != len(keys):
        sys.exit("a key in two files")

    present = set(keys)
    for key, (_, number) in sorted(catalogue.items()):
        module = key.split(".")[0]
        if key in present or (module not in modules and not opts.strict):
            continue
        where = modules[module][0] if module in modules else f"sentences/{module}.tsv"
        fail(opts.catalogue, number, f"{key} has no row in {where}")

    pool = gen_fail.Pool()
    key_texts = [f"    {pool.text(row['key'])},\n" for row in rows]
    tables = {}
    for lang in ("en", "zh"):
        tables[lang] = [f"    {{{pool.text(row[lang])}, {pool.text(row[lang + '_next'])}, "
                        f"{pool.text(row['action'])}}},\n" for row in rows]
    n = len(rows)
    cc = ["// Generated by tools/gen_say.py from server/api/fail/say/sentences; do not edit.\n",
          '#include "server/api/fail/say/tables.h"\n\n',
          "namespace quav::fail::say::internal {\n\nnamespace {\n\n",
          pool.definition("kPool"),
          f"\nconstexpr Text kKeys[{n}] = {{\n", *key_texts, "};\n",
          f"\nconstexpr Row kEn[{n}] = {{\n", *tables["en"], "};\n",
          f"\nconstexpr Row kZh[{n}] = {{\n", *tables["zh"], "};\n",
          "\n}  // namespace\n\n",
          "// Row i of each language belongs to key i.\n",
          "Tables English() { return {{kPool, sizeof(kPool) - 1}, kKeys, kEn}; }\n",
          "Tables Chinese() { return {{kPool, sizeof(kPool) - 1}, kKeys, kZh}; }\n",
          "\n}  // namespace quav::fail::say::internal\n"]
    write_if_changed(opts.out, "".join(cc))


if __name__ == "__main__":
    main()
