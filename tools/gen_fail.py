#!/usr/bin/env python3
"""Turns the catalogue of refusals (server/api/fail/catalogue.tsv) into its constructors.

Writes catalogue.h (one declaration per reason key, named by the row's name column or else by
its key) and catalogue.cc (the table of entries and one-line constructors over the table-driven
maker of server/api/fail/internal.h). The tables hold no pointers: every text is an offset and a
length into one pool, so they stay read-only data that the loader never writes when the program
starts. A fault stops the build naming the file and line.

  gen_fail.py CATALOGUE.tsv OUT_DIR
"""

import os
import re
import sys

from genfile import write_if_changed

CODES = {
    "INVALID_ARGUMENT": 1,
    "NOT_FOUND": 2,
    "ALREADY_EXISTS": 3,
    "VERSION_CONFLICT": 4,
    "COMMAND_REUSED": 5,
    "UNAUTHENTICATED": 6,
    "PERMISSION_DENIED": 7,
    "FAILED_PRECONDITION": 8,
    "UNAVAILABLE": 9,
    "INTERNAL": 10,
    "RESOURCE_EXHAUSTED": 11,
}

FORMATS = {
    "%v": ("kV", "const Value&"),
    "%d": ("kD", "int64_t"),
    "%s": ("kS", "std::string_view"),
    "%q": ("kQ", "std::string_view"),
    "nested": ("kNested", "std::shared_ptr<const Reason>"),
}

KEY = re.compile(r"[a-z]+\.[a-z0-9]+(_[a-z0-9]+)*")
# A name of the name column: a C++ identifier in the constructors' own case, so never a keyword.
NAME = re.compile(r"[A-Z][A-Za-z0-9]*")
ARG = re.compile(r"[a-z][a-z0-9_]*")
FIELD = re.compile(r"[a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*)*")

# Argument names that would not compile as parameter names.
CXX_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq
""".split())


def fail(path, line, message):
    sys.exit(f"{path}:{line}: {message}")


def name_of(key):
    # Split at every point and underscore; capitalise each piece (a digit stays as it is).
    return "".join(p[:1].upper() + p[1:] for p in re.split(r"[._]", key))


def c_string(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\%03o" % ord(ch))  # octal: never runs into the next character
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


class Pool:
    """Texts laid end to end in one char array, each distinct text once. A table holds a text as
    (offset, length) in bytes of its UTF-8 form."""

    def __init__(self):
        self.parts = []
        self.spans = {}
        self.size = 0

    def add(self, text):
        if text == "":
            return (0, 0)
        if text not in self.spans:
            n = len(text.encode("utf-8"))
            if self.size + n >= 1 << 32:
                sys.exit("the texts outgrow a 32-bit offset")
            self.spans[text] = (self.size, n)
            self.parts.append(text)
            self.size += n
        return self.spans[text]

    def text(self, text):
        """The text's place in the pool as a braced initialiser."""
        at, n = self.add(text)
        return f"{{{at}, {n}}}"

    def definition(self, name):
        """The pool as a constexpr char array: one literal a text, checked against its size."""
        out = [f"constexpr char {name}[] =\n"]
        out += [f"    {c_string(p)}\n" for p in self.parts] or ['    ""\n']
        out[-1] = out[-1][:-1] + ";\n"
        out.append(f"static_assert(sizeof({name}) == {self.size + 1});\n")
        return "".join(out)


def read(path):
    rows = []
    keys = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) not in (5, 6):
                fail(path, number, f"{len(cols)} columns, want 5 or 6")
            key, code, field, args, english = cols[:5]
            if not KEY.fullmatch(key):
                fail(path, number, f"bad key {key!r}")
            if key in keys:
                fail(path, number, f"key {key} twice")
            keys.add(key)
            given = cols[5] if len(cols) == 6 else None
            if given is not None and not NAME.fullmatch(given):
                fail(path, number, f"bad name {given!r}: a capital, then letters and digits")
            if given is not None and given[-1].isdigit():
                fail(path, number, f"name {given} ends in a digit: say in words what it refuses")
            if code != "bare" and code not in CODES:
                fail(path, number, f"unknown code {code!r}")
            specs = []
            if args != "-":
                for item in args.split(" "):
                    name, _, fmt = item.partition(":")
                    if not ARG.fullmatch(name) or fmt not in FORMATS:
                        fail(path, number, f"bad argument {item!r}")
                    if any(n == name for n, _ in specs):
                        fail(path, number, f"argument {name} twice")
                    specs.append((name, fmt))
            field_arg = -1
            fixed = ""
            if field.startswith("@"):
                names = [n for n, _ in specs]
                if field[1:] not in names:
                    fail(path, number, f"field argument {field[1:]} is not an argument")
                field_arg = names.index(field[1:])
                if specs[field_arg][1] not in ("%v", "%s"):
                    fail(path, number, "a field argument is %v or %s")
            elif field != "-":
                if not FIELD.fullmatch(field):
                    fail(path, number, f"bad field {field!r}")
                fixed = field
            if code == "bare" and (fixed or field_arg >= 0):
                fail(path, number, "a bare reason has no field")
            rows.append(dict(key=key, code=code, field=fixed, field_arg=field_arg, args=specs,
                             english=english, line=number, name=given))
    # A row without a name takes its key's, unless that name would not say what it refuses: a
    # trailing digit is a counter told apart from its siblings by nothing else (or a number cut
    # from the text), and a lone S is what was left of a possessive "'s".
    for row in rows:
        row["given"] = row["name"] is not None
        if row["given"]:
            continue
        key, name = row["key"], name_of(row["key"])
        if name[-1].isdigit():
            fail(path, row["line"], f"key {key} gives the name {name}, which ends in a digit: "
                 "give the row a name (its sixth column) that says what it refuses")
        if "s" in re.split(r"[._]", key):
            fail(path, row["line"], f"key {key} gives the name {name}, whose lone S is a "
                 "possessive: give the row a name (its sixth column) that says what it refuses")
        row["name"] = name
    # No two rows share a name, given or generated.
    by_name = {}
    for row in rows:
        other = by_name.setdefault(row["name"], row)
        if other is row:
            continue
        if not row["given"] and not other["given"]:
            fail(path, row["line"], f"key {row['key']} gives the name {row['name']}, as "
                 f"{other['key']} does (line {other['line']}): give one of them a name")
        given, clash = (row, other) if row["given"] else (other, row)
        fail(path, given["line"],
             f"name {given['name']} is also the name of {clash['key']} (line {clash['line']})")
    return rows


def param(name):
    return name + "_" if name in CXX_KEYWORDS else name


def signature(row):
    params = ", ".join(f"{FORMATS[fmt][1]} {param(n)}" for n, fmt in row["args"])
    result = "std::shared_ptr<const Reason>" if row["code"] == "bare" else "Error"
    return f"{result} {row['name']}({params})"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rows = read(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    banner = "// Generated by tools/gen_fail.py from server/api/fail/catalogue.tsv; do not edit.\n"

    h = [banner, "#pragma once\n\n#include <cstdint>\n#include <memory>\n#include <string_view>\n\n",
         '#include "server/api/fail/fail.h"\n\nnamespace quav::fail {\n']
    module = None
    for row in rows:
        m = row["key"].split(".")[0]
        if m != module:
            module = m
            h.append(f"\n// {module}\n")
        h.append(signature(row) + ";\n")
    h.append("\n}  // namespace quav::fail\n")

    pool = Pool()
    args = []
    entries = []
    for row in rows:
        code = 0 if row["code"] == "bare" else CODES[row["code"]]
        entries.append(f'    {{{pool.text(row["name"])}, {pool.text(row["key"])}, {code}, '
                       f'{pool.text(row["field"])}, {row["field_arg"]}, {len(args)}, '
                       f'{len(row["args"])}, {pool.text(row["english"])}}},  // {row["key"]}\n')
        for n, fmt in row["args"]:
            args.append(f'    {{{pool.text(n)}, Format::{FORMATS[fmt][0]}}},  // {n}\n')
    if not args:
        args.append("    {{0, 0}, Format::kV},\n")
    cc = [banner, '#include "server/api/fail/catalogue.h"\n\n',
          '#include "server/api/fail/internal.h"\n\nnamespace quav::fail {\n\n',
          "namespace internal {\n\n", pool.definition("kPool"),
          "\nconstexpr ArgSpec kArgSpecs[] = {\n", *args, "};\n\n}  // namespace internal\n\n",
          "using internal::Entry;\nusing internal::Format;\n\n",
          "namespace {\n\nconstexpr Entry kEntries[] = {\n", *entries,
          "};\n\n}  // namespace\n\n"]
    cc.append("std::span<const Entry> internal::Entries() { return kEntries; }\n\n")
    for i, row in enumerate(rows):
        inputs = []
        for n, fmt in row["args"]:
            p = param(n)
            inputs.append(p if fmt in ("%v", "nested") else f"Value({p})")
        maker = "internal::MakeReason" if row["code"] == "bare" else "internal::Make"
        cc.append(f"{signature(row)} {{ return {maker}(kEntries[{i}], {{{', '.join(inputs)}}}); }}\n")
    cc.append("\n}  // namespace quav::fail\n")

    write_if_changed(os.path.join(out, "catalogue.h"), "".join(h))
    write_if_changed(os.path.join(out, "catalogue.cc"), "".join(cc))


if __name__ == "__main__":
    main()
