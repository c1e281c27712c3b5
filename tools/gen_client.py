#!/usr/bin/env python3
"""Turns the host client's table of calls (app/pkg/client/calls.tsv) into C++.

Writes, into OUT_DIR:
  ops.h, ops.cc      one accessor per operation the table binds, client::ops::
                     <service>_<Operation>(), each a copy of the route table's record made when
                     the first of them is asked for (all at once; a missing one stops the
                     program then), and All(), every bound operation in the order of
                     HostServices and then ServerServices
  calls_fwd.inc      the declarations of the API records the methods name, at namespace scope
  calls.inc          the methods' declarations, included inside class Client
  calls_<group>.cc   the methods' definitions, one file per group of services, each including only the
                     model headers of the records it uses

Every row is checked against the route table (the operation exists in that service; the kinds
agree with its effect) and against the records (they are declared; the key field is a text of
the request; writes carry write_meta, their results a receipt), so that a mistyped row stops
the build with its line.

Usage: gen_client.py CALLS.tsv ROUTES.tsv OUT_DIR --source-root DIR --groups GROUP=SVC,SVC ...
                     --idl FILE.thrift ...
"""

import argparse
import os
import re
import sys

# The generators imported below are read from the source tree, which gets no byte-code caches.
sys.dont_write_bytecode = True

import gen_records  # noqa: E402
import gen_routes  # noqa: E402
from genfile import table_rows, write_if_changed  # noqa: E402

COLUMNS = ("service", "method", "operation", "kind", "form", "request", "result")
KINDS = ("read", "write", "asread", "cmdfield", "metaread", "custom", "bind")
# The kinds whose operation the route table counts as a write, and the one that is a read.
WRITE_KINDS = ("write", "asread", "cmdfield", "metaread")
NAME = re.compile(r"[A-Z][A-Za-z0-9]*\Z")
WIRE = re.compile(r"[a-z][a-z0-9_]*\Z")
CXX_KEYWORDS = {"and", "auto", "bool", "break", "case", "catch", "char", "class", "const",
                "default", "delete", "do", "double", "else", "enum", "export", "false", "float",
                "for", "friend", "goto", "if", "inline", "int", "long", "namespace", "new", "not",
                "operator", "or", "private", "protected", "public", "register", "return",
                "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
                "throw", "true", "try", "typedef", "union", "unsigned", "using", "virtual",
                "void", "volatile", "while", "xor"}

SUMMARY = {
    "read": "read",
    "write": "a write: needs write_meta.command_id, checks the receipt",
    "asread": "a write sent as a read: no command id, no receipt",
    "cmdfield": "a write: needs the request's own command_id, checks the receipt",
    "metaread": "needs write_meta.command_id, then sent as a read: no receipt",
}
WIDTH = 100


def fail(path, line, message):
    gen_routes.fail(path, line, message)


def read_calls(path, services, records):
    """The rows of the table, checked. services: the route table's rows by service; records:
    the model's records by name."""
    rows, methods, order = [], {}, []
    for number, row in table_rows(path, COLUMNS, fail):
        svc, kind = row["service"], row["kind"]
        if svc not in services:
            fail(path, number, f"the route table has no service {svc!r}")
        if not order or order[-1] != svc:
            if svc in order:
                fail(path, number, f"the rows of service {svc!r} are not together")
            order.append(svc)
        if kind not in KINDS:
            fail(path, number, f"bad kind {kind!r}")
        if kind == "bind":
            if row["method"]:
                fail(path, number, "a row of kind bind names no method")
            if not row["operation"]:
                fail(path, number, "a row of kind bind names its operation")
        else:
            if not NAME.match(row["method"]):
                fail(path, number, f"bad method name {row['method']!r}")
            if row["method"] in methods:
                fail(path, number, f"method {row['method']} twice (line {methods[row['method']]})")
            methods[row["method"]] = number
        if not row["operation"]:
            row["operation"] = row["method"]
        op = next((r for r in services[svc] if r["op"] == row["operation"]), None)
        if op is None:
            fail(path, number, f"the route table has no {svc}.{row['operation']}")
        row["op"] = op
        for col in ("request", "result"):
            if not row[col]:
                row[col] = op[col]
            if row[col] not in records:
                fail(path, number, f"record {row[col]} is not declared in the model")
        if kind == "read" and op["effect"] != "read":
            fail(path, number, f"{svc}.{op['op']} is a write: the kind read does not fit it")
        if kind in WRITE_KINDS and op["effect"] != "write":
            fail(path, number, f"{svc}.{op['op']} is a read: the kind {kind} does not fit it")
        check_form(path, row, records)
        rows.append(row)
    return rows


def field(record, wire):
    return next((fl for fl in record.fields if fl.wire == wire), None)


def check_form(path, row, records):
    number, kind, form = row["line"], row["kind"], row["form"]
    request, result = records[row["request"]], records[row["result"]]
    if kind in ("bind", "custom"):
        if form:
            fail(path, number, f"a row of kind {kind} has no form")
        return
    if form.startswith("key:"):
        wire = form[4:]
        fl = field(request, wire) if WIRE.match(wire) else None
        if fl is None:
            fail(path, number, f"{request.name} has no field {wire!r}")
        if fl.type.kind != "string":
            fail(path, number, f"the key {request.name}.{wire} is not a text")
        row["key"] = fl
    elif form not in ("request", "empty"):
        fail(path, number, f"bad form {form!r}")
    if kind in ("write", "metaread") and field(request, "write_meta") is None:
        fail(path, number, f"{request.name} has no write_meta for the kind {kind}")
    if kind == "cmdfield":
        fl = field(request, "command_id")
        if fl is None or fl.type.kind != "string":
            fail(path, number, f"{request.name} has no text command_id for the kind cmdfield")
    if kind in ("write", "cmdfield") and field(result, "receipt") is None:
        fail(path, number, f"{result.name} has no receipt for the kind {kind}")


def op_name(svc, op):
    return f"{svc}_{op}"


def bound_ops(rows, host, server, services):
    """The operations bound, once each, in the order of the two lists and of the route table."""
    wanted = {(r["service"], r["operation"]) for r in rows}
    out = []
    for list_name, svcs in (("HostServices", host), ("ServerServices", server)):
        for svc in svcs:
            for op in services[svc]:
                if (svc, op["op"]) in wanted:
                    out.append((list_name, svc, op["op"]))
    return out


def generate_ops(source, ops):
    h = [f"// Generated by tools/gen_client.py from {source}. Do not edit.\n//\n"
         "// The route-table operations the client's calls use, each a copy made the first time any\n"
         "// of them is asked for: all are bound then, at once, so a route table that lacks one\n"
         "// stops the program before any call is made. None is looked up again afterwards.\n"
         "#pragma once\n\n"
         "#include <cstddef>\n#include <span>\n\n#include \"server/api/routes/routes.h\"\n\n"
         "namespace quav::client::ops {\n\n"]
    cc = [f"// Generated by tools/gen_client.py from {source}. Do not edit.\n"
          "#include \"app/pkg/client/ops.h\"\n\n#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
          "#include \"app/pkg/client/typed.h\"\n\n"
          "namespace quav::client::ops {\nnamespace {\n\n"
          "// The services' and operations' names, one after another: the table below holds offsets\n"
          "// into them rather than pointers, which the loader would write at every start.\n"
          "constexpr char kNames[] =\n"]
    names, at = {}, 0
    for _, svc, op in ops:
        for text in (svc, op):
            if text not in names:
                names[text] = at
                at += len(text)
                cc.append(f"    {gen_routes.c_string(text)}\n")
    cc.append("    \"\";\n\n"
              "// Where each operation is found: the host's list or the account server's, the service and\n"
              "// the name (each its offset into kNames and its size), in the order of All().\n"
              "struct Wanted {\n  bool host;\n  std::uint8_t service_size;\n  std::uint8_t name_size;\n"
              "  std::uint16_t service;\n  std::uint16_t name;\n};\n\n"
              "constexpr Wanted kWanted[kCount] = {\n")
    if at > 0xFFFF or any(len(t) > 0xFF for t in names):
        raise SystemExit("gen_client: the operations' names outgrow their offsets")
    for list_name, svc, op in ops:
        host = "true" if list_name == "HostServices" else "false"
        cc.append(f"    {{{host}, {len(svc)}, {len(op)}, {names[svc]}, {names[op]}}},\n")
    cc.append("};\n\n"
              "const std::array<routes::Op, kCount>& Bound() {\n"
              "  static const std::array<routes::Op, kCount> bound = [] {\n"
              "    std::array<routes::Op, kCount> out;\n"
              "    for (std::size_t i = 0; i < kCount; ++i) {\n"
              "      const Wanted& w = kWanted[i];\n"
              "      out[i] = BindOp(w.host ? routes::HostServices : routes::ServerServices,\n"
              "                      std::string_view(kNames + w.service, w.service_size),\n"
              "                      std::string_view(kNames + w.name, w.name_size));\n"
              "    }\n"
              "    return out;\n"
              "  }();\n"
              "  return bound;\n"
              "}\n\n}  // namespace\n\n"
              "std::span<const routes::Op, kCount> All() { return Bound(); }\n\n")
    h.append(f"// The number of operations bound.\ninline constexpr std::size_t kCount = {len(ops)};\n\n"
             "// Every operation below, in the order of HostServices and then ServerServices.\n"
             "std::span<const routes::Op, kCount> All();\n\n")
    for i, (list_name, svc, op) in enumerate(ops):
        name = op_name(svc, op)
        h.append(f"const routes::Op& {name}();\n")
        cc.append(f"const routes::Op& {name}() {{ return Bound()[{i}]; }}\n")
    h.append("\n}  // namespace quav::client::ops\n")
    cc.append("\n}  // namespace quav::client::ops\n")
    return "".join(h), "".join(cc)


def param(fl):
    return fl.wire + "_" if fl.wire in CXX_KEYWORDS else fl.wire


def signature(row, qualified, indent, end):
    """The method's head at that indent followed by end, its arguments wrapped at WIDTH."""
    owner = "Client::" if qualified else ""
    args = ["const base::Context& ctx"]
    if row["form"] == "request":
        args.append(f"const api::{row['request']}& request")
    elif row["form"].startswith("key:"):
        args.append(f"const std::string& {param(row['key'])}")
    head = f"{indent}api::{row['result']} {owner}{row['method']}("
    line = head + ", ".join(args) + ") const" + end
    if len(line) <= WIDTH:
        return line + "\n"
    if len(head) + max(len(a) for a in args) + len(") const" + end) <= WIDTH:
        pad = " " * len(head)
        return head + (",\n" + pad).join(args) + ") const" + end + "\n"
    return f"{head}\n{indent}    " + ", ".join(args) + ") const" + end + "\n"


def call(prefix, fn, args, end):
    """prefix fn(args)end on one line, or with the arguments wrapped under the parenthesis."""
    line = f"{prefix}{fn}({', '.join(args)}){end}"
    if len(line) <= WIDTH:
        return line + "\n"
    pad = " " * (len(prefix) + len(fn) + 1)
    out, cur = [], f"{prefix}{fn}("
    for i, a in enumerate(args):
        chunk = a + ("," if i + 1 < len(args) else f"){end}")
        if cur.endswith("(") or len(cur) + 1 + len(chunk) <= WIDTH:
            cur += ("" if cur.endswith("(") else " ") + chunk
        else:
            out.append(cur + "\n")
            cur = pad + chunk
    out.append(cur + "\n")
    return "".join(out)


def comment(indent, text):
    """text as // lines at that indent, wrapped at WIDTH."""
    out, line = [], indent + "//"
    for word in text.split(" "):
        if len(line) + 1 + len(word) > WIDTH and line != indent + "//":
            out.append(line + "\n")
            line = indent + "//"
        line += " " + word
    out.append(line + "\n")
    return "".join(out)


def generate_decls(source, rows):
    names = sorted({r[c] for r in rows if r["kind"] != "bind" for c in ("request", "result")})
    fwd = [f"// Generated by tools/gen_client.py from {source}. Do not edit.\n"
           "// The records the client's calls name.\nnamespace quav::api {\n"]
    fwd += [f"struct {n};\n" for n in names]
    fwd.append("}  // namespace quav::api\n")
    inc = [f"// Generated by tools/gen_client.py from {source}. Do not edit.\n"
           "// The typed calls: each returns its result record and throws its failure.\n"]
    svc = None
    for r in rows:
        if r["kind"] in ("bind", "custom"):
            continue
        if r["service"] != svc:
            svc = r["service"]
            inc.append(f"\n  // The {svc} service.\n")
        op = r["op"]
        inc.append(comment("  ", f"{svc}.{op['op']}, {op['method']} {op['path']}; "
                                 f"{SUMMARY[r['kind']]}."))
        inc.append(signature(r, False, "  ", ";"))
    return "".join(fwd), "".join(inc)


def body(r):
    op = "ops::" + op_name(r["service"], r["operation"]) + "()"
    res = f"api::{r['result']}"
    out = []
    if r["form"] != "request":
        out.append(f"  api::{r['request']} request;\n")
    if r["form"].startswith("key:"):
        out.append(f"  request.{r['key'].program} = {param(r['key'])};\n")
    kind = r["kind"]
    if kind in ("read", "asread"):
        out.append(call("  return ", f"Read<{res}>", ["*this", "ctx", "request", op], ";"))
    elif kind == "write":
        out.append(call("  return ", f"Write<{res}>", ["*this", "ctx", "request", op], ";"))
    elif kind == "cmdfield":
        out.append(call("  return ", f"Sent<{res}>",
                        ["*this", "ctx", "request", "request.CommandID", op], ";"))
    elif kind == "metaread":
        out.append("  CommandIDOf(request);  // throws when there is none\n")
        out.append(call("  return ", f"Read<{res}>", ["*this", "ctx", "request", op], ";"))
    return "".join(out)


def generate_group(source, group, svcs, rows, records):
    mine = [r for r in rows if r["service"] in svcs and r["kind"] not in ("bind", "custom")]
    headers = sorted({records[r[c]].file.header for r in mine for c in ("request", "result")})
    out = [f"// Generated by tools/gen_client.py from {source}. Do not edit.\n"
           f"// The typed calls of the services {', '.join(svcs)}.\n"]
    if not mine:
        out.append("// It has none: its operations serve calls written by hand.\n")
        return "".join(out)
    out.append("#include <string>\n\n#include \"app/pkg/client/client.h\"\n"
               "#include \"app/pkg/client/ops.h\"\n#include \"app/pkg/client/typed.h\"\n"
               "#include \"base/context.h\"\n")
    out += [f"#include \"{h}\"\n" for h in headers]
    out.append("\nnamespace quav::client {\n")
    for r in mine:
        out.append("\n" + signature(r, True, "", " {") + body(r) + "}\n")
    out.append("\n}  // namespace quav::client\n")
    return "".join(out)


def main():
    ap = argparse.ArgumentParser(description="Generate the host client's typed calls.")
    ap.add_argument("calls")
    ap.add_argument("routes")
    ap.add_argument("out")
    ap.add_argument("--source-root", required=True)
    ap.add_argument("--groups", nargs="+", required=True,
                    help="GROUP=SERVICE,SERVICE...: the build compiles one calls_<group>.cc for "
                         "the calls of those services")
    ap.add_argument("--idl", nargs="+", required=True)
    args = ap.parse_args()
    services, host, server = gen_routes.read(args.routes)
    try:
        _, files = gen_records.load(args.idl, args.source_root)
    except gen_records.IdlError as e:
        raise SystemExit(f"gen_client: {e}")
    records = {d.name: d for f in files for d in f.decls if isinstance(d, gen_records.Record)}
    rows = read_calls(args.calls, services, records)
    groups = {}
    for g in args.groups:
        name, _, svcs = g.partition("=")
        groups[name] = svcs.split(",")
    built = [s for svcs in groups.values() for s in svcs]
    table = {r["service"] for r in rows}
    if table != set(built) or len(built) != len(set(built)):
        raise SystemExit(f"{args.calls}: the table's services {sorted(table)} are not the "
                         f"build's {sorted(built)}, each once")
    source = "app/pkg/client/" + os.path.basename(args.calls)
    ops_h, ops_cc = generate_ops(source, bound_ops(rows, host, server, services))
    fwd, inc = generate_decls(source, rows)
    write_if_changed(os.path.join(args.out, "ops.h"), ops_h)
    write_if_changed(os.path.join(args.out, "ops.cc"), ops_cc)
    write_if_changed(os.path.join(args.out, "calls_fwd.inc"), fwd)
    write_if_changed(os.path.join(args.out, "calls.inc"), inc)
    for name, svcs in groups.items():
        write_if_changed(os.path.join(args.out, f"calls_{name}.cc"),
                         generate_group(source, name, svcs, rows, records))


if __name__ == "__main__":
    main()
