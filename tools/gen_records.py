#!/usr/bin/env python3
"""Turns the API record declarations (server/api/idl/*.thrift) into C++.

The declarations are a small Thrift-like language of our own:

    include "../../idl/common.thrift"   // another file of the model, for its names only

    enum Code {                 // UpperCamelCase name
      UNSPECIFIED = 0,          // UPPER_SNAKE_CASE names, any signed 64-bit numbers, no
      INVALID_ARGUMENT = 1,     // name or number twice
    } (from_string)             // the enumeration has CodeFromString

    struct Receipt {
      1: string command_id                  // no mark: required
      3: optional string version            // optional
      5: optional list<string> ids (empty_written)
      6: string owner (path)                // bound from the path parameter of that name
      7: optional i32 wait_ms (query)       // bound from the query string or the body
      8: string password (secret)           // masked in the text form
    }

Field types: string, bool, i8, i32, i64, double, binary, list<T>, map<string,V>, and the
names of records and enumerations. Lists and maps hold one level: their elements are not lists
or maps, and list<bool> is not offered. Separators "," and ";" after a field or a value are
optional. Comments are "//", "#" and "/* */".

Field annotations, in parentheses after the name, separated by commas:
  (path)           required fields only; comes from the path parameter with the wire name
  (query)          comes from the query string or the JSON body, never from a form
  (empty_written)  optional lists, maps and records only; written whenever set, even empty
  (secret)         text, bytes, or lists and maps of them; the text form shows "****" in place
                   of a value that is not empty, and failures of a read never quote it. The
                   JSON form is unchanged.
Enumeration annotation after the closing brace:
  (from_string)    the enumeration has <Name>FromString

Every record and enumeration name is unique in the whole model and all of them live in
namespace quav::api, so names from other files are used without qualification. The files
named on the command line are written out; files reached only through `include` are read for
their names. A file server/api/idl/X.thrift becomes server/api/model/X.h and X.cc under the
output folder; any other file D/X.thrift becomes D/X.h and D/X.cc. Outputs are rewritten only
when their text changes, so that unchanged families are not compiled again.

Each named file is a family: its source holds a pool of its names, the arrays of its fields and
enumeration values, and packed tables of the records, enumerations and slot operations that its
fields use and of its records' functions. Its record, enumeration, field and value descriptions
name them by offset and index, with no pointer, so that they stay in read-only data. A family has a
number, unique among those a program links (model::kFamilies): --family N gives the first
named file N, the next N+1, and so on.

With --index STEM, STEM.cc under the output folder also lists every record and enumeration of
the named files, in file and declaration order, as model::Records() and model::Enums() of
server/api/model/registry.h.

Usage: gen_records.py --source-root DIR --out DIR [--index STEM] [--family N] FILE.thrift...
"""

import argparse
import os
import re
import sys

from genfile import write_if_changed

SCALARS = ("string", "bool", "i8", "i32", "i64", "double", "binary")
CXX_SCALAR = {
    "string": "std::string",
    "bool": "bool",
    "i8": "int8_t",
    "i32": "int32_t",
    "i64": "int64_t",
    "double": "double",
    "binary": "std::string",
}
KIND = {
    "string": "kString",
    "bool": "kBool",
    "i8": "kI8",
    "i32": "kI32",
    "i64": "kI64",
    "double": "kDouble",
    "binary": "kBinary",
    "enum": "kEnum",
    "record": "kRecord",
    "list": "kList",
    "map": "kMap",
}
UPPER_WORDS = ("id", "json", "ttl", "uri", "url")
# Names that the runtime and the generated code use in namespace quav::api.
RESERVED_TYPE_NAMES = {"String", "ToJSON", "FromJSON", "HTTPStatus", "NewRequestID"}

RECORD_NAME = re.compile(r"[A-Z][A-Za-z0-9]*\Z")
VALUE_NAME = re.compile(r"[A-Z][A-Z0-9]*(_[A-Z0-9]+)*\Z")
WIRE_NAME = re.compile(r"[a-z][a-z0-9]*(_[a-z0-9]+)*\Z")
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

IDL_DIR = "server/api/idl"
MODEL_DIR = "server/api/model"


class IdlError(Exception):
    pass


def program_name(wire):
    return "".join(w.upper() if w in UPPER_WORDS else w[:1].upper() + w[1:] for w in wire.split("_"))


# ---------------------------------------------------------------------------------------------
# Reading


TOKEN = re.compile(
    r"""
    (?P<space>[ \t\r]+) |
    (?P<newline>\n) |
    (?P<comment>//[^\n]*|\#[^\n]*) |
    (?P<block>/\*.*?\*/) |
    (?P<string>"[^"\n]*") |
    (?P<int>[+-]?[0-9]+\b) |
    (?P<ident>[A-Za-z_][A-Za-z0-9_]*) |
    (?P<punct>[{}()<>,;:=])
    """,
    re.VERBOSE | re.DOTALL,
)


class Tok:
    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line


def tokenize(path, text):
    toks, pos, line = [], 0, 1
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise IdlError(f"{path}:{line}: unexpected character {text[pos]!r}")
        kind = m.lastgroup
        if kind == "newline":
            line += 1
        elif kind == "block":
            line += m.group().count("\n")
        elif kind not in ("space", "comment"):
            toks.append(Tok(kind, m.group(), line))
        pos = m.end()
    toks.append(Tok("end", "end of file", line))
    return toks


class Type:
    """A field type: a scalar, a named type (resolved later to record or enum), list or map."""

    def __init__(self, kind, name=None, elem=None):
        self.kind, self.name, self.elem = kind, name, elem

    def __str__(self):
        if self.kind == "list":
            return f"list<{self.elem}>"
        if self.kind == "map":
            return f"map<string,{self.elem}>"
        return self.name if self.kind in ("named", "record", "enum") else self.kind


class Field:
    def __init__(self, fid, optional, type_, wire, marks, line):
        self.id, self.optional, self.type, self.wire = fid, optional, type_, wire
        self.marks, self.line = marks, line
        self.program = program_name(wire)


class Record:
    def __init__(self, name, fields, line, file):
        self.name, self.fields, self.line, self.file = name, fields, line, file


class Enum:
    def __init__(self, name, values, from_string, line, file):
        self.name, self.values, self.from_string = name, values, from_string
        self.line, self.file = line, file


class IdlFile:
    def __init__(self, path, rel):
        self.path, self.rel = path, rel
        self.includes, self.decls = [], []
        stem = os.path.splitext(os.path.basename(rel))[0]
        directory = os.path.dirname(rel)
        if directory == IDL_DIR:
            directory = MODEL_DIR
        self.stem = stem
        self.header = f"{directory}/{stem}.h" if directory else f"{stem}.h"


class Parser:
    def __init__(self, path, text):
        self.path = path
        self.toks = tokenize(path, text)
        self.i = 0

    def fail(self, msg, tok=None):
        tok = tok or self.peek()
        raise IdlError(f"{self.path}:{tok.line}: {msg}")

    def peek(self):
        return self.toks[self.i]

    def take(self):
        t = self.toks[self.i]
        self.i += 1
        return t

    def accept(self, text):
        if self.peek().text == text and self.peek().kind in ("punct", "ident"):
            return self.take()
        return None

    def expect(self, text):
        t = self.take()
        if t.text != text or t.kind not in ("punct", "ident"):
            self.fail(f"want {text!r}, found {t.text!r}", t)
        return t

    def ident(self, what):
        t = self.take()
        if t.kind != "ident":
            self.fail(f"want {what}, found {t.text!r}", t)
        return t

    def separator(self):
        if not self.accept(","):
            self.accept(";")

    def annotations(self):
        marks = []
        if self.accept("("):
            while True:
                t = self.ident("an annotation")
                marks.append((t.text, t.line))
                if self.accept(")"):
                    break
                self.expect(",")
        return marks

    def parse(self, f):
        while self.peek().kind != "end":
            t = self.peek()
            if t.kind == "ident" and t.text == "include":
                self.take()
                s = self.take()
                if s.kind != "string":
                    self.fail("want the included file's name in double quotes", s)
                f.includes.append((s.text[1:-1], s.line))
            elif t.kind == "ident" and t.text == "enum":
                f.decls.append(self.enum(f))
            elif t.kind == "ident" and t.text == "struct":
                f.decls.append(self.struct(f))
            else:
                self.fail(f"want include, enum or struct, found {t.text!r}", t)

    def enum(self, f):
        line = self.take().line
        name = self.ident("an enumeration name").text
        self.expect("{")
        values = []
        while not self.accept("}"):
            vt = self.ident("a value name")
            self.expect("=")
            nt = self.take()
            if nt.kind != "int":
                self.fail(f"want the number of {vt.text}, found {nt.text!r}", nt)
            values.append((vt.text, int(nt.text), vt.line))
            self.separator()
        from_string = False
        for mark, mline in self.annotations():
            if mark != "from_string":
                raise IdlError(f"{self.path}:{mline}: unknown enumeration annotation {mark!r}")
            from_string = True
        return Enum(name, values, from_string, line, f)

    def type(self):
        t = self.ident("a type")
        if t.text in ("list", "map"):
            self.expect("<")
            if t.text == "map":
                key = self.ident("the key type string")
                if key.text != "string":
                    self.fail(f"map keys are always string, not {key.text!r}", key)
                self.expect(",")
            elem = self.type()
            self.expect(">")
            return Type(t.text, elem=elem)
        if t.text in SCALARS:
            return Type(t.text)
        if t.text in ("optional", "required"):
            self.fail(f"{t.text!r} stands before the type; required fields have no mark", t)
        return Type("named", name=t.text)

    def struct(self, f):
        line = self.take().line
        name = self.ident("a record name").text
        self.expect("{")
        fields = []
        while not self.accept("}"):
            it = self.take()
            if it.kind != "int":
                self.fail(f"want a field id, found {it.text!r}", it)
            self.expect(":")
            optional = bool(self.accept("optional"))
            if self.peek().text == "required":
                self.fail("required fields have no mark")
            ftype = self.type()
            wt = self.ident("a field name")
            marks = self.annotations()
            self.separator()
            fields.append(Field(int(it.text), optional, ftype, wt.text, marks, it.line))
        for mark, mline in self.annotations():
            raise IdlError(f"{self.path}:{mline}: unknown record annotation {mark!r}")
        return Record(name, fields, line, f)


def load(paths, source_root):
    """Reads the named files and everything they include. Returns (emitted files, all files)."""
    files, order = {}, []

    def read(path, via):
        real = os.path.realpath(path)
        if real in files:
            return files[real]
        rel = os.path.relpath(real, os.path.realpath(source_root)).replace(os.sep, "/")
        if rel.startswith("../"):
            raise IdlError(f"{via}{path} is outside the source root")
        try:
            with open(real, encoding="utf-8") as fh:
                text = fh.read()
        except OSError as e:
            raise IdlError(f"{via}cannot read {path}: {e.strerror}")
        f = IdlFile(real, rel)
        files[real] = f
        Parser(rel, text).parse(f)
        order.append(f)
        for inc, line in f.includes:
            read(os.path.join(os.path.dirname(real), inc), f"{rel}:{line}: ")
        return f

    emitted = []
    for p in paths:
        f = read(p, "")
        if f not in emitted:
            emitted.append(f)
    return emitted, order


# ---------------------------------------------------------------------------------------------
# Checking


def check(files):
    """Checks the whole model and resolves named types. Returns the table of names."""
    names = {}
    stems = {}
    for f in files:
        other = stems.get(f.header)
        if other:
            raise IdlError(f"{f.rel}: writes {f.header}, as {other.rel} does")
        stems[f.header] = f
        for d in f.decls:
            where = f"{f.rel}:{d.line}"
            if not RECORD_NAME.match(d.name):
                raise IdlError(f"{where}: name {d.name!r} is not UpperCamelCase")
            if d.name in RESERVED_TYPE_NAMES:
                raise IdlError(f"{where}: name {d.name!r} is taken by the record runtime")
            if d.name in names:
                o = names[d.name]
                raise IdlError(f"{where}: {d.name} is declared twice (also {o.file.rel}:{o.line})")
            names[d.name] = d
    for d in names.values():
        if isinstance(d, Enum) and d.from_string:
            fn = d.name + "FromString"
            if fn in names:
                raise IdlError(f"{names[fn].file.rel}:{names[fn].line}: name {fn!r} is taken "
                               f"by {d.name}'s from-text operation")

    for d in names.values():
        where = f"{d.file.rel}"
        if isinstance(d, Enum):
            seen_names, seen_numbers = {}, {}
            for vname, number, line in d.values:
                if not VALUE_NAME.match(vname):
                    raise IdlError(f"{where}:{line}: value name {vname!r} is not UPPER_SNAKE_CASE")
                if vname in seen_names:
                    raise IdlError(f"{where}:{line}: {d.name}.{vname} is declared twice")
                if number in seen_numbers:
                    raise IdlError(f"{where}:{line}: {d.name} has the number {number} twice "
                                   f"({seen_numbers[number]} and {vname})")
                if not INT64_MIN <= number <= INT64_MAX:
                    raise IdlError(f"{where}:{line}: {d.name}.{vname} is out of the 64-bit range")
                seen_names[vname] = number
                seen_numbers[number] = vname
            continue

        ids, wires, members = {}, {}, {"String": "the text form", "InitDefault": "InitDefault"}
        for fl in d.fields:
            at = f"{where}:{fl.line}: {d.name}.{fl.wire}"
            if fl.id <= 0:
                raise IdlError(f"{at}: field id {fl.id} is not positive")
            if fl.id in ids:
                raise IdlError(f"{at}: field id {fl.id} is used twice (also by {ids[fl.id]})")
            ids[fl.id] = fl.wire
            if not WIRE_NAME.match(fl.wire):
                raise IdlError(f"{where}:{fl.line}: {d.name}: wire name {fl.wire!r} is not "
                               "snake_case")
            if fl.wire in wires:
                raise IdlError(f"{at}: wire name is used twice")
            wires[fl.wire] = fl
            resolve(fl.type, names, at)
            check_marks(fl, at)
            accessors = [fl.program, "Get" + fl.program]
            if has_presence(fl):
                accessors.append("IsSet" + fl.program)
            for a in accessors:
                if a in members:
                    raise IdlError(f"{at}: program name {fl.program} makes the member {a}, "
                                   f"which {members[a]} has already")
                members[a] = f"field {fl.wire}"
    return names


def resolve(t, names, at):
    if t.kind in ("list", "map"):
        if t.elem.kind in ("list", "map"):
            raise IdlError(f"{at}: {t} nests a container in a container, which is not offered")
        if t.kind == "list" and t.elem.kind == "bool":
            raise IdlError(f"{at}: list<bool> is not offered")
        resolve(t.elem, names, at)
    elif t.kind == "named":
        d = names.get(t.name)
        if d is None:
            raise IdlError(f"{at}: unknown type {t.name!r}")
        t.kind = "record" if isinstance(d, Record) else "enum"
        t.decl = d


def check_marks(fl, at):
    seen = set()
    for mark, _ in fl.marks:
        if mark not in ("path", "query", "empty_written", "secret"):
            raise IdlError(f"{at}: unknown field annotation {mark!r}")
        if mark in seen:
            raise IdlError(f"{at}: annotation {mark!r} is given twice")
        seen.add(mark)
    if "path" in seen and "query" in seen:
        raise IdlError(f"{at}: a field is bound from the path or the query, not both")
    if "path" in seen and fl.optional:
        raise IdlError(f"{at}: a path field is required")
    if "empty_written" in seen:
        if not fl.optional:
            raise IdlError(f"{at}: empty_written is for optional fields")
        if fl.type.kind not in ("list", "map", "record"):
            raise IdlError(f"{at}: empty_written is for lists, maps and records")
    if "secret" in seen:
        held = fl.type.elem if fl.type.kind in ("list", "map") else fl.type
        if held.kind not in ("string", "binary"):
            raise IdlError(f"{at}: secret is for text and bytes, and lists and maps of them")
    fl.binding = "kPath" if "path" in seen else "kQuery" if "query" in seen else "kNone"
    fl.empty_written = "empty_written" in seen
    fl.secret = "secret" in seen


def has_presence(fl):
    return fl.optional or fl.type.kind == "record"


# ---------------------------------------------------------------------------------------------
# Writing


def qualified(name):
    return f"::quav::api::{name}"


def value_cxx(t):
    """The C++ type of one value of t: a scalar, an enum or a record reference."""
    if t.kind in CXX_SCALAR:
        return CXX_SCALAR[t.kind]
    if t.kind == "enum":
        return qualified(t.name)
    if t.kind == "record":
        return f"std::shared_ptr<{qualified(t.name)}>"
    if t.kind == "list":
        return f"std::vector<{value_cxx(t.elem)}>"
    return f"std::map<std::string, {value_cxx(t.elem)}>"


def storage_cxx(fl):
    t = fl.type
    if t.kind in ("list", "map", "binary") or (fl.optional and t.kind != "record"):
        return f"std::optional<{value_cxx(t)}>"
    return value_cxx(t)


def zero_of(t):
    return {"bool": "false", "double": "0"}.get(t.kind, "0" if t.kind in ("i8", "i32", "i64")
                                                  else f"{qualified(t.name)}{{}}")


def accessors(fl):
    """The getter and the presence test of a field, as lines of the struct."""
    t, m, p = fl.type, fl.program, fl.program
    out = []
    if t.kind == "record":
        out.append(f"const {value_cxx(t)}& Get{p}() const {{ return {m}; }}")
        out.append(f"bool IsSet{p}() const {{ return {m} != nullptr; }}")
        return out
    by_ref = t.kind in ("string", "binary", "list", "map")
    vt = value_cxx(t)
    if t.kind in ("list", "map", "binary") or (fl.optional and by_ref):
        out.append(f"const {vt}& Get{p}() const {{ return {m} ? *{m} : model::Empty<{vt}>(); }}")
    elif fl.optional:
        out.append(f"{vt} Get{p}() const {{ return {m}.value_or({zero_of(t)}); }}")
    elif by_ref:
        out.append(f"const {vt}& Get{p}() const {{ return {m}; }}")
    else:
        out.append(f"{vt} Get{p}() const {{ return {m}; }}")
    if fl.optional:
        out.append(f"bool IsSet{p}() const {{ return {m}.has_value(); }}")
    return out


def referenced(f):
    """Records and enumerations of other files that f's fields name, in order of first use."""
    local = {d.name for d in f.decls}
    out = {}
    for d in f.decls:
        if isinstance(d, Record):
            for fl in d.fields:
                t = fl.type.elem if fl.type.kind in ("list", "map") else fl.type
                if t.kind in ("record", "enum") and t.name not in local:
                    out.setdefault(t.name, t.decl)
    return list(out.values())


def int_literal(n):
    # The most negative number has no literal of its own.
    return f"{n}" if n != INT64_MIN else f"{INT64_MIN + 1} - 1"


def cxx_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def header(f):
    records = [d for d in f.decls if isinstance(d, Record)]
    enums = [d for d in f.decls if isinstance(d, Enum)]
    foreign = referenced(f)
    out = [
        f"// Generated by tools/gen_records.py from {f.rel}. Do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <map>",
        "#include <memory>",
        "#include <optional>",
        "#include <string>",
        "#include <string_view>",
        "#include <vector>",
        "",
        '#include "server/api/model/record.h"',
        "",
        "namespace quav::api {",
        "",
    ]
    fwd = [f"struct {d.name};" for d in records]
    fwd += [f"struct {d.name};" for d in foreign if isinstance(d, Record)]
    fwd += [f"enum class {d.name} : int64_t;" for d in foreign if isinstance(d, Enum)]
    fwd += [f"extern const model::RecordDesc k{d.name}Description;" for d in records]
    if fwd:
        out += fwd + [""]
    for e in enums:
        out.append(f"enum class {e.name} : int64_t {{")
        for vname, number, _ in e.values:
            lit = int_literal(number)
            out.append(f"  {vname} = {lit},")
        out.append("};")
        out.append(f"extern const model::EnumDesc k{e.name}Description;")
        out.append(f"inline std::string_view String({e.name} v) {{")
        out.append(f"  return k{e.name}Description.NameOf(static_cast<int64_t>(v));")
        out.append("}")
        if e.from_string:
            out.append(f'// The value named exactly so; throws base::Error("not a valid {e.name} '
                       'string") for any other text.')
            out.append(f"inline {e.name} {e.name}FromString(std::string_view text) {{")
            out.append(f"  return static_cast<{e.name}>(k{e.name}Description.FromString(text));")
            out.append("}")
        out.append("")
    for r in records:
        out.append(f"struct {r.name} {{")
        for fl in r.fields:
            out.append(f"  {storage_cxx(fl)} {fl.program}{{}};")
        if r.fields:
            out.append("")
        for fl in r.fields:
            out += ["  " + a for a in accessors(fl)]
        out.append("  void InitDefault() {}")
        out.append("  std::string String() const { return model::Text(kDescription, this); }")
        out.append("  static constexpr const model::RecordDesc& kDescription = "
                   f"{qualified('k' + r.name + 'Description')};")
        out.append("};")
        out.append("")
    out.append("}  // namespace quav::api")
    return "\n".join(out) + "\n"


class Tables:
    """What the descriptions of one family name by index: its name pool, and the records,
    enumerations and slot operations its fields use, each once, in order of first use."""

    def __init__(self, f):
        self.names, self.name_at = [], {}
        self.pool_size = 0
        self.records, self.enums, self.ops = {}, {}, {}
        self.where = f.rel

    def name(self, text):
        at = self.name_at.get(text)
        if at is None:
            at = self.name_at[text] = self.pool_size
            self.names.append(text)
            self.pool_size += len(text)
            if self.pool_size >= 2**32:
                raise IdlError(f"{self.where}: the names of the family pass 4 GiB")
        if len(text) >= 2**16:
            raise IdlError(f"{self.where}: name {text[:40]}... is longer than 65535 bytes")
        return at

    def index(self, table, key):
        if key not in table:
            if len(table) >= NO_INDEX:
                raise IdlError(f"{self.where}: a table of the family passes {NO_INDEX} entries")
            table[key] = len(table)
        return table[key]


# The index that names nothing (model::kNoIndex); every table stays below it.
NO_INDEX = 0xFFFF
# model::kMaxFamilies: the family numbers a program can link.
MAX_FAMILIES = 100


def pool_lines(names):
    """The name pool as adjacent string literals, about 90 columns a line."""
    lines, line = [], "   "
    for n in names:
        piece = " " + cxx_string(n)
        if len(line) + len(piece) > 96 and line.strip():
            lines.append(line)
            line = "   "
        line += piece
    if line.strip():
        lines.append(line)
    return lines or ['    ""']


def source(f, family):
    records = [d for d in f.decls if isinstance(d, Record)]
    enums = [d for d in f.decls if isinstance(d, Enum)]
    # Other families' records and enumerations are named by their descriptions alone, so
    # that a source parses its own family's header and no other.
    foreign = referenced(f)
    tables = Tables(f)
    out = [
        f"// Generated by tools/gen_records.py from {f.rel}. Do not edit.",
        f'#include "{f.header}"',
        "",
        "#include <new>",
        "",
        '#include "server/api/model/slot.h"',
        "",
        "namespace quav::api {",
        "",
    ]
    ext = [f"extern const model::RecordDesc k{d.name}Description;"
           for d in foreign if isinstance(d, Record)]
    ext += [f"extern const model::EnumDesc k{d.name}Description;"
            for d in foreign if isinstance(d, Enum)]
    if ext:
        out += ext + [""]
    # The descriptions of records, enumerations, fields and values hold offsets and indices
    # only: no pointer, so they stay in read-only data that the loader does not relocate at
    # each start. The family's one Family holds its only addresses.
    values, fields, fns, descs = [], [], [], []
    nvalues = nfields = 0  # entries of values and fields, which also hold comment lines
    for e in enums:
        at = nvalues
        nvalues += len(e.values)
        name_at = tables.name(e.name)
        if e.values:
            values.append(f"    // {e.name}")
        for vname, number, _ in sorted(e.values, key=lambda v: v[1]):
            lit = int_literal(number)
            at_name = tables.name(vname)
            values.append(f"    {{{lit}, {at_name}, {len(vname)}, {family}}},  // {vname}")
        flag = "true" if e.from_string else "false"
        descs.append(f"constinit const model::EnumDesc k{e.name}Description{{"
                     f"{name_at}, {len(e.name)}, {family}, {flag}, {at}, {len(e.values)}}};")
    for n, r in enumerate(records):
        q = r.name
        at = nfields
        nfields += len(r.fields)
        name_at = tables.name(q)
        owner = tables.index(tables.records, q) if r.fields else None
        if r.fields:
            fields.append(f"    // {q}")
        for i, fl in enumerate(r.fields):
            t = fl.type
            elem = t.elem if t.kind in ("list", "map") else None
            named = elem if elem is not None else t
            rec = tables.index(tables.records, named.name) if named.kind == "record" else NO_INDEX
            enum = tables.index(tables.enums, named.name) if named.kind == "enum" else NO_INDEX
            ops = tables.index(tables.ops, storage_cxx(fl))
            ek = KIND[elem.kind] if elem is not None else "kNone"
            fields.append(
                f"    {{{fl.id}, {i}, {tables.name(fl.wire)}, {tables.name(fl.program)}, "
                f"{len(fl.wire)}, {len(fl.program)}, "
                f"model::Kind::{KIND[t.kind]}, model::Kind::{ek}, "
                f"{'true' if fl.optional else 'false'}, "
                f"{'true' if fl.empty_written else 'false'}, "
                f"{'true' if fl.secret else 'false'}, model::Binding::{fl.binding}, "
                f"{family}, {rec}, {enum}, {ops}, {owner}}},  // {fl.wire}")
        # The record type's only code: field addresses, construction and destruction.
        fns.append(f"static void* {q}_fn(model::RecordOp op, void* p, uint32_t i) {{")
        fns.append(f"  auto* r = static_cast<{q}*>(p);")
        fns.append("  switch (op) {")
        fns.append("    case model::RecordOp::kConstruct:")
        fns.append(f"      return new (p) {q}();")
        fns.append("    case model::RecordOp::kDestroy:")
        fns.append(f"      r->~{q}();")
        fns.append("      return nullptr;")
        fns.append("    case model::RecordOp::kField:")
        fns.append("      break;")
        fns.append("  }")
        if r.fields:
            fns.append("  switch (i) {")
            for i, fl in enumerate(r.fields):
                fns.append(f"    case {i}: return &r->{fl.program};")
            fns.append("  }")
        else:
            fns.append("  (void)i;")
        fns.append("  return nullptr;")
        fns.append("}")
        descs.append(f"constinit const model::RecordDesc k{q}Description{{"
                     f"{name_at}, {len(q)}, {family}, {n}, {at}, {len(r.fields)}, "
                     f"sizeof({q}), alignof({q})}};")
    if len(records) >= NO_INDEX:
        raise IdlError(f"{f.rel}: the family has more than {NO_INDEX - 1} records")

    out.append("static constexpr char kFamilyNames[] =")
    out += pool_lines(tables.names)
    out[-1] += ";"
    if values:
        out.append("static constexpr model::EnumValue kFamilyValues[] = {")
        out += values
        out.append("};")
    if fields:
        out.append("static constexpr model::FieldDesc kFamilyFields[] = {")
        out += fields
        out.append("};")
    out.append("")
    out += fns
    if fns:
        out.append("")
    # What the fields name by index, as switches rather than arrays of addresses: a switch
    # compiles to a jump table of offsets within the code, which the loader leaves alone, where
    # every address in an array is written at each start of a position independent program.
    for kind, table, fn, entry in (
            ("model::RecordDesc", tables.records, "FamilyRecords", "&k{}Description"),
            ("model::EnumDesc", tables.enums, "FamilyEnums", "&k{}Description"),
            ("model::SlotOps", tables.ops, "FamilyOps", "&model::kSlotOps<{}>")):
        if table:
            out.append(f"static const {kind}* {fn}(uint16_t at) {{")
            out.append("  switch (at) {")
            out += [f"    case {i}: return {entry.format(k)};" for i, k in enumerate(table)]
            out.append("  }")
            out.append("  return nullptr;")
            out.append("}")
    if records:
        out.append("static void* FamilyRecordFns(model::RecordOp op, uint16_t record, void* p, "
                   "uint32_t i) {")
        out.append("  switch (record) {")
        out += [f"    case {n}: return {r.name}_fn(op, p, i);" for n, r in enumerate(records)]
        out.append("  }")
        out.append("  return nullptr;")
        out.append("}")
    refs = ", ".join(a if t else "nullptr" for t, a in ((fields, "kFamilyFields"),
                                                      (values, "kFamilyValues"),
                                                      (tables.records, "FamilyRecords"),
                                                      (tables.enums, "FamilyEnums"),
                                                      (tables.ops, "FamilyOps"),
                                                      (records, "FamilyRecordFns")))
    out += [
        "",
        "namespace model::family_internal {",
        f"extern const Family kFamily{family};",
        f"constinit const Family kFamily{family}{{kFamilyNames, {refs}}};",
        "}  // namespace model::family_internal",
        "",
    ]
    out += descs
    if descs:
        out.append("")
    out.append("}  // namespace quav::api")
    return "\n".join(out) + "\n"


def index(files):
    records = [d for f in files for d in f.decls if isinstance(d, Record)]
    enums = [d for f in files for d in f.decls if isinstance(d, Enum)]
    out = [
        "// Generated by tools/gen_records.py. Do not edit.",
        '#include "server/api/model/registry.h"',
        "",
        "namespace quav::api {",
        "",
    ]
    out += [f"extern const model::RecordDesc k{d.name}Description;" for d in records]
    out += [f"extern const model::EnumDesc k{d.name}Description;" for d in enums]
    out += ["", "namespace model {", ""]
    for kind, decls, array in (("RecordDesc", records, "kRecords"), ("EnumDesc", enums, "kEnums")):
        out.append(f"static constexpr const {kind}* {array}[] = {{")
        out += [f"    &k{d.name}Description," for d in decls]
        if not decls:
            out.append("    nullptr,")
        out.append("};")
        out.append("")
    out.append(f"std::span<const RecordDesc* const> Records() {{ return {{kRecords, {len(records)}}}; }}")
    out.append(f"std::span<const EnumDesc* const> Enums() {{ return {{kEnums, {len(enums)}}}; }}")
    out += ["", "}  // namespace model", "}  // namespace quav::api"]
    return "\n".join(out) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description="Generates the C++ of the API record model.")
    ap.add_argument("--source-root", required=True)
    ap.add_argument("--out", required=True, help="the folder of generated sources")
    ap.add_argument("--index", help="also write this stem's .cc: every record and enumeration")
    ap.add_argument("--family", type=int, default=0,
                    help="the number of the first named file's family; the others follow")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)
    try:
        emitted, everything = load(args.files, args.source_root)
        check(everything)
        for f in emitted:
            runtime = os.path.join(args.source_root, f.header)
            if f.header.startswith(MODEL_DIR + "/") and os.path.exists(runtime):
                raise IdlError(f"{f.rel}: {f.header} is a file of the record runtime")
        if args.family < 0 or args.family + len(emitted) > MAX_FAMILIES:
            raise IdlError(f"families {args.family} to {args.family + len(emitted) - 1} pass "
                           f"the {MAX_FAMILIES} that a program can link (model::kMaxFamilies)")
        sources = [source(f, args.family + i) for i, f in enumerate(emitted)]
        for f, text in zip(emitted, sources):
            base = os.path.join(args.out, os.path.splitext(f.header)[0])
            write_if_changed(base + ".h", header(f))
            write_if_changed(base + ".cc", text)
        if args.index:
            write_if_changed(os.path.join(args.out, args.index + ".cc"), index(emitted))
    except IdlError as e:
        print(f"gen_records: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
