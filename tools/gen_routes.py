#!/usr/bin/env python3
"""Turns the route table (server/api/routes/routes.tsv) into C++.

Writes table.cc: one constant array of operations per service, the two service lists
HostServices and ServerServices (each in ascending order of the service names), and the
declarations of the request and result records' descriptions that the operations name. A
service whose operations have a home is one of the host's; one whose operations have none is
the account server's. The operations hold no pointers (which the loader would write at every
start): their texts are offsets into one pool of characters and their record types indices that
one switch turns into descriptions.

The file is checked as it is read, so that a mistyped row stops the build with its line rather
than reaching the program: column count, names, methods, paths and their parameters, command
summaries, homes, copy kinds, effects, marks, and (with --idl) that every record named is
declared in the model.

With --idl it also carries the words of the request records' fields: the doc comment ("///"
lines right above a field, or after it on its line) that says what the field's value is, with its
unit or form. The help prints them on the field's flag row (FieldWords), so every field of the
request of an operation with command-line words has them, but the command id and the path
parameters, which take no flag row: a field without them stops the build with its line.
What the table must hold as a whole (counts, reads and writes by method, paths that cannot
collide) is tested over the generated lists.

Usage: gen_routes.py ROUTES.tsv OUT_DIR [--idl FILE.thrift ...]
"""

import argparse
import os
import re
import sys

from genfile import table_rows, write_if_changed

COLUMNS = ("service", "op", "method", "path", "cli", "summary", "summary_zh", "home", "copy",
           "effect", "danger", "agents_never", "request", "result", "doc")
METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE")
HOMES = ("device", "local", "account")
EFFECTS = ("read", "write")
# The help prints a summary as one cell of a row of its noun's table, so it holds no tab or line
# break (nor any other control character) and stays short enough to read on one line.
SUMMARY_MAX = 200

SERVICE = re.compile(r"[a-z]+\Z")
OP = re.compile(r"[A-Z][A-Za-z0-9]*\Z")
RECORD = re.compile(r"[A-Z][A-Za-z0-9]*\Z")
PARAM = re.compile(r"[a-z][a-z0-9_]*\Z")
LITERAL = re.compile(r"[a-z0-9][a-z0-9._-]*\Z")
CLI_WORD = re.compile(r"[a-z][a-z0-9-]*\Z")
COPY = re.compile(r"[a-z]+\.[a-z]+\Z")
STRUCT_LINE = re.compile(r"\s*struct\s+([A-Za-z0-9_]+)\s*\{")
FIELD_LINE = re.compile(r"\s*\d+\s*:\s*(?:optional\s+)?[A-Za-z_][A-Za-z0-9_]*(?:<[^>]*>)?\s+"
                        r"([a-z_][a-z0-9_]*)\s*(?:\(([^)]*)\))?")
DOC = re.compile(r"///\s?(.*)")
# A flag row's third cell holds the words after its mark: one line of plain text.
WORDS_MAX = 300
# The fields that take no flag row of their own words: the command id's row has a fixed mark.
COMMAND_ID = ("write_meta", "command_id")


def fail(path, line, message):
    sys.exit(f"{path}:{line}: {message}")


def check_path(path, line, service, text):
    prefix = f"/{service}/v1/"
    if not text.startswith(prefix):
        fail(path, line, f"path {text!r} does not begin with {prefix}")
    if text.endswith("/"):
        fail(path, line, f"path {text!r} ends in /")
    params = []
    for seg in text[1:].split("/"):
        if seg.startswith(":"):
            if not PARAM.match(seg[1:]):
                fail(path, line, f"bad path parameter {seg!r}")
            if seg[1:] in params:
                fail(path, line, f"path parameter {seg!r} twice")
            params.append(seg[1:])
        elif not LITERAL.match(seg):
            fail(path, line, f"bad path segment {seg!r}")


def check_summary(path, line, row, summaries):
    text = row["summary"]
    if bool(text) != bool(row["summary_zh"]):
        fail(path, line, "a summary in one language only: give summary and summary_zh together")
    if not text:
        return
    zh = row["summary_zh"]
    if any(ord(ch) < 0x20 or ord(ch) == 0x7F for ch in zh):
        fail(path, line, f"summary_zh {zh!r} holds a control character")
    if len(zh) > SUMMARY_MAX:
        fail(path, line, f"summary_zh of {len(zh)} characters, more than {SUMMARY_MAX}")
    if not row["cli"]:
        fail(path, line, "a summary without command-line words")
    if any(ord(ch) < 0x20 or ord(ch) == 0x7F for ch in text):
        fail(path, line, f"summary {text!r} holds a control character")
    if len(text) > SUMMARY_MAX:
        fail(path, line, f"summary of {len(text)} characters, more than {SUMMARY_MAX}")
    # The help finds a summary by the command's words, which two services' rows may share.
    first = summaries.setdefault(row["cli"], (line, text, zh))
    if first[1] != text:
        fail(path, line, f"summary of {row['cli']!r} differs from the one on line {first[0]}")
    if first[2] != zh:
        fail(path, line, f"summary_zh of {row['cli']!r} differs from the one on line {first[0]}")


def read(path):
    services = {}  # name -> list of rows, in file order
    order = []
    summaries = {}  # command-line words -> (line, summary)
    for number, row in table_rows(path, COLUMNS, fail):
        svc = row["service"]
        if not SERVICE.match(svc):
            fail(path, number, f"bad service name {svc!r}")
        if svc not in services:
            services[svc] = []
            order.append(svc)
        elif order[-1] != svc:
            fail(path, number, f"the rows of service {svc!r} are not together")
        if not OP.match(row["op"]):
            fail(path, number, f"bad operation name {row['op']!r}")
        if any(r["op"] == row["op"] for r in services[svc]):
            fail(path, number, f"operation {svc}.{row['op']} twice")
        if row["method"] not in METHODS:
            fail(path, number, f"bad method {row['method']!r}")
        check_path(path, number, svc, row["path"])
        if row["cli"]:
            words = row["cli"].split(" ")
            if len(words) != 2 or not all(CLI_WORD.match(w) for w in words):
                fail(path, number, f"command-line words {row['cli']!r} are not a noun and a verb")
        check_summary(path, number, row, summaries)
        if row["home"] and row["home"] not in HOMES:
            fail(path, number, f"bad home {row['home']!r}")
        if row["copy"] and not COPY.match(row["copy"]):
            fail(path, number, f"bad copy kind {row['copy']!r}")
        if row["effect"] not in EFFECTS:
            fail(path, number, f"bad effect {row['effect']!r}")
        if row["agents_never"] not in ("", "yes"):
            fail(path, number, f"agents_never is {row['agents_never']!r}, not yes or -")
        for col in ("request", "result"):
            if not RECORD.match(row[col]):
                fail(path, number, f"bad {col} record name {row[col]!r}")
        if not row["doc"]:
            fail(path, number, "no contract text")
        services[svc].append(row)
    host, server = [], []
    for svc in order:
        homes = {bool(r["home"]) for r in services[svc]}
        if len(homes) != 1:
            fail(path, services[svc][0]["line"],
                 f"service {svc!r} mixes operations with and without a home")
        (host if homes.pop() else server).append(svc)
    return services, sorted(host), sorted(server)


class Field:
    def __init__(self, name, path, line, words):
        self.name, self.path, self.line, self.words = name, path, line, words


def read_idl(paths):
    """The records the files declare: name -> (file, line, [Field]), the fields in order with
    their doc comments' words."""
    records = {}
    for idl in paths:
        with open(idl, encoding="utf-8") as f:
            lines = f.read().split("\n")
        record, doc = None, []
        for number, text in enumerate(lines, 1):
            m = STRUCT_LINE.match(text)
            if m:
                record, doc = (idl, number, []), []
                records[m.group(1)] = record
                continue
            if record is None:
                continue
            if text.strip().startswith("}"):
                record, doc = None, []
                continue
            d = DOC.match(text.strip())
            if d:
                doc.append(d.group(1).strip())
                continue
            m = FIELD_LINE.match(text)
            if not m:
                doc = []
                continue
            after = DOC.search(text)
            if after:
                doc.append(after.group(1).strip())
            words = " ".join(w for w in doc if w)
            if words:
                if len(words) > WORDS_MAX:
                    fail(idl, number, f"words of {len(words)} characters, more than {WORDS_MAX}")
                if any(ord(ch) < 0x20 or ord(ch) == 0x7F for ch in words):
                    fail(idl, number, f"words {words!r} hold a control character")
                if words.endswith("."):
                    fail(idl, number, f"words {words!r} end with a full stop: they follow a mark")
            path = "path" in [a.strip() for a in (m.group(2) or "").split(",")]
            record[2].append(Field(m.group(1), path, number, words))
            doc = []
    return records


def check_words(services, records):
    """Every flag of a route command has words: each field of the request of an operation with
    command-line words but the command id and the path parameters."""
    for rows in services.values():
        for r in rows:
            if not r["cli"]:
                continue
            idl, _, fields = records[r["request"]]
            for f in fields:
                if f.name in COMMAND_ID or f.path or f.words:
                    continue
                fail(idl, f.line, f"{r['request']}.{f.name}, a flag of quav {r['cli']}, has no "
                     "words: say what its value is in a /// comment above it")


def c_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20:
            out.append(f"\\x{ord(ch):02x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def camel(service):
    return service[:1].upper() + service[1:]


# The columns that become an operation's texts, in Op's order, and those among them that are
# read most (names, paths, words), which the pool holds first so that they share few pages.
TEXTS = ("service", "op", "method", "path", "cli", "summary", "summary_zh", "home", "copy",
         "effect", "danger", "doc")
SHORT = ("service", "op", "method", "path", "cli", "home", "copy", "effect")


class Pool:
    """Texts end to end, each once and followed by a NUL, with where each begins."""

    def __init__(self):
        self.at = {}
        self.size = 0

    def add(self, text):
        if text not in self.at:
            self.at[text] = self.size
            self.size += len(text.encode("utf-8")) + 1
        if self.size > 0xFFFFFFFF:
            raise SystemExit("gen_routes: the texts outgrow their offsets")
        return self.at[text]

    def ref(self, text):
        return f"T({self.at[text]}, {len(text.encode('utf-8'))})"

    def lines(self):
        # One literal per text, the NUL last in it so that no escape runs into the next text.
        return [c_string(text)[:-1] + '\\0"' for text in self.at]


def generate(source, services, host, server, declared):
    records = sorted({r[c] for rows in services.values() for r in rows for c in ("request", "result")})
    index = {name: i for i, name in enumerate(records)}
    rows = [r for svc in host + server for r in services[svc]]
    pool = Pool()
    for cols in (SHORT, tuple(c for c in TEXTS if c not in SHORT)):
        for r in rows:
            for c in cols:
                pool.add(r[c])
    # The words of the request records' fields, by record then field name (FieldWords).
    requests = sorted({r["request"] for r in rows})
    words = [(name, f.name, f.words) for name in requests if name in declared
             for f in declared[name][2] if f.words]
    words.sort(key=lambda w: (w[0], w[1]))
    for _, name, text in words:
        pool.add(name)
        pool.add(text)
    out = [f"// Generated by tools/gen_routes.py from {source}. Do not edit.\n"]
    out.append('#include <algorithm>\n#include <cstddef>\n#include <cstdint>\n#include <span>\n'
               '#include <string_view>\n#include <utility>\n\n#include "server/api/model/record.h"\n'
               '#include "server/api/routes/routes.h"\n\n')
    out.append("// The descriptions are defined with the model's records; naming them here keeps the\n"
               "// table from parsing every family's header.\nnamespace quav::api {\n")
    for name in records:
        out.append(f"extern const model::RecordDesc k{name}Description;\n")
    out.append("}  // namespace quav::api\n\nnamespace quav::routes {\n\n"
               "namespace internal {\n\nextern const char kPool[] =\n")
    out.append("".join(f"    {line}\n" for line in pool.lines()))
    # A switch rather than an array of addresses: its jump table holds offsets within the code,
    # which the loader does not write at each start.
    out.append("    ;\n\nconst api::model::RecordDesc* Record(uint32_t index) {\n"
               "  switch (index) {\n")
    out.append("".join(f"    case {i}: return &api::k{name}Description;\n"
                       for i, name in enumerate(records)))
    out.append("  }\n  return nullptr;\n}\n\n}  // namespace internal\n\nnamespace {\n\n"
               "constexpr Text T(uint32_t at, uint32_t size) { return Text::Pooled(at, size); }\n"
               "constexpr RecordRef R(uint32_t index) { return RecordRef::Indexed(index); }\n\n")
    for svc in host + server:
        out.append(f"constinit const Op k{camel(svc)}Ops[] = {{\n")
        for r in services[svc]:
            fields = [pool.ref(r[c]) for c in TEXTS[:-1]]
            fields += ["true" if r["agents_never"] else "false", pool.ref(r["doc"]),
                       f"R({index[r['request']]})", f"R({index[r['result']]})"]
            out.append(f"    // {svc}.{r['op']}\n    {{" + ", ".join(fields) + "},\n")
        out.append("};\n\n")
    for list_name, svcs in (("kHost", host), ("kServer", server)):
        out.append(f"constinit const Service {list_name}[] = {{\n")
        for svc in svcs:
            out.append(f"    {{{c_string(svc)}, {c_string('/' + svc + '/v1/')}, k{camel(svc)}Ops}},\n")
        out.append("};\n\n")
    out.append("struct Words {\n  uint32_t record;\n  Text field;\n  Text words;\n};\n\n"
               "// By the record's name, then the field's.\n"
               f"constinit const Words kWords[{max(len(words), 1)}] = {{\n")
    out.append("".join(f"    {{{index[rec]}, {pool.ref(name)}, {pool.ref(text)}}},  // {rec}\n"
                       for rec, name, text in words))
    out.append("};\n")
    out.append(f"constexpr size_t kWordsCount = {len(words)};\n\n")
    out.append("}  // namespace\n\n"
               "constinit const std::span<const Service> HostServices{kHost};\n"
               "constinit const std::span<const Service> ServerServices{kServer};\n\n"
               "std::string_view FieldWords(const api::model::RecordDesc& record, "
               "std::string_view field) {\n"
               "  const std::string_view name = record.name();\n"
               "  auto key = [](const Words& w) {\n"
               "    return std::pair(internal::Record(w.record)->name(), w.field.view());\n"
               "  };\n"
               "  const Words* end = kWords + kWordsCount;\n"
               "  const Words* at = std::lower_bound(kWords, end, std::pair(name, field),\n"
               "                                     [&](const Words& w, const auto& k) { return key(w) < k; });\n"
               "  if (at == end || key(*at) != std::pair(name, field)) return {};\n"
               "  return at->words.view();\n"
               "}\n\n"
               "}  // namespace quav::routes\n")
    return "".join(out)


def main():
    ap = argparse.ArgumentParser(description="Generate the route table's code.")
    ap.add_argument("table")
    ap.add_argument("out")
    ap.add_argument("--idl", nargs="*", default=[],
                    help="the model's declarations, to check the record names against")
    args = ap.parse_args()
    services, host, server = read(args.table)
    declared = {}
    if args.idl:
        declared = read_idl(args.idl)
        for rows in services.values():
            for r in rows:
                for col in ("request", "result"):
                    if r[col] not in declared:
                        fail(args.table, r["line"], f"record {r[col]} is not declared in the model")
        check_words(services, declared)
    source = "server/api/routes/" + os.path.basename(args.table)
    write_if_changed(os.path.join(args.out, "table.cc"), generate(source, services, host, server, declared))


if __name__ == "__main__":
    main()
