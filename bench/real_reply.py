#!/usr/bin/env python3
"""The host's processor time for one reply of a real agent program (no test, a measurement).

    bench/real_reply.py claude QUAV [QUAV...]    (claude from scripts/install-deps)
    bench/real_reply.py codex QUAV [QUAV...]
    bench/real_reply.py both QUAV [QUAV...]      (a claude host and a codex host of each QUAV)

Starts a loopback model server of its own that streams the reply to a message holding
"quav-reply MODE CHARS DELTAS" at the pace a model streams (a delta every 2 ms; MODE "one" sends
the text in one delta), and for each QUAV program a `quav serve` in a home of its own, with a
configuration folder of five documents whose harness table runs the real program against that
server. Each round, each host in turn answers a streamed reply (claude: 50,000 characters in
2,000 deltas; codex: 500 deltas) and the same text in one delta; the host's processor time for a
reply, in a session of its own after a short first turn, is read from the host's processor-time
clock (user and system time of all its threads, in nanoseconds; /proc/PID/stat's clock ticks
where the clock cannot be read) from the message's send until the reply is stored and 300 ms
more. Prints each host's medians, and the streamed reply's cost beyond the one-delta reply's a
delta (what a delta adds, the reply's own cost taken out: the turn, its stored end and the 300 ms
after, which a reply in fewer deltas spreads over fewer). DELTAS=N streams either program's reply
in N deltas instead, so that the two can be compared at one shape. With "both", the two programs'
hosts take their turns in the same rounds, and each QUAV's codex figures are also given over its
claude figures.
"""
import http.server
import json
import os
import re
import shutil
import signal
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PACE = 0.002
ROUNDS = int(os.environ.get("ROUNDS", "3"))
TOOLS = os.environ.get("QUAV_TOOLS") or os.path.expanduser("~/.cache/quav")
CLAUDE = f"{TOOLS}/claude-code-2.1.328/node_modules/@anthropic-ai/claude-code-linux-x64/claude"
CODEX = (f"{TOOLS}/codex-0.169.0/node_modules/@openai/codex-linux-x64/vendor/"
         "x86_64-unknown-linux-musl/bin/codex")
CODEX_KEY = "QUAV_TEST_API_KEY"
CODEX_MODEL = "quav-test-model"
TICK = os.sysconf("SC_CLK_TCK")


def text_of(chars):
    return "".join(" " if c % 8 == 7 else chr(ord("a") + c % 26) for c in range(chars))


def pieces(text, n):
    return [text[len(text) * i // n:len(text) * (i + 1) // n] for i in range(n)]


def marker(body):
    """(streamed, chars, deltas) from the last message that asks for a reply, or None."""
    raw = json.dumps(body.get("messages", body.get("input", [])))
    found = re.findall(r"quav-reply (streamed|one) (\d+) (\d+)", raw)
    if not found:
        return None
    mode, chars, deltas = found[-1]
    return mode == "streamed", int(chars), int(deltas)


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    served = []
    replied = threading.Semaphore(0)  # released as each asked-for reply has been sent

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def send_json(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()

    def event(self, kind, data):
        data["type"] = kind
        chunk = f"event: {kind}\ndata: {json.dumps(data)}\n\n".encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.flush()

    def end_stream(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True

    def paced(self, parts, send):
        at = time.monotonic()
        for i, p in enumerate(parts):
            if i:
                at += PACE
                time.sleep(max(0.0, at - time.monotonic()))
            send(p)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.endswith("/models"):
            self.send_json({"data": [{"type": "model", "id": "claude-test-1",
                                      "display_name": "claude-test-1"}], "has_more": False})
            return
        self.send_json({"error": {"type": "not_found_error", "message": "not found"}}, 404)

    def do_POST(self):
        path = self.path.split("?")[0]
        body = self.body()
        if path == "/v1/messages/count_tokens":
            self.send_json({"input_tokens": 10})
        elif path == "/v1/messages":
            self.claude(body)
        elif path == "/v1/responses":
            self.codex(body)
        else:
            self.send_json({"error": {"type": "not_found_error", "message": "not found"}}, 404)

    def claude(self, body):
        asked = marker(body) if body.get("tools") else None
        Model.served.append((self.path, bool(body.get("stream")), asked))
        if os.environ.get("SHOW_REQUESTS"):
            print("  request", Model.served[-1], len(body.get("tools") or []), file=sys.stderr,
                  flush=True)
        model = body.get("model", "")
        if not body.get("stream"):
            self.send_json({"id": "msg_side", "type": "message", "role": "assistant",
                            "model": model, "content": [{"type": "text", "text": "ok"}],
                            "stop_reason": "end_turn",
                            "usage": {"input_tokens": 10, "output_tokens": 1}})
            return
        streamed, chars, deltas = asked or (False, 2, 1)
        text = text_of(chars)
        self.start_stream()
        self.event("message_start", {"message": {
            "id": f"msg_{len(Model.served)}", "type": "message", "role": "assistant",
            "model": model, "content": [], "stop_reason": None,
            "usage": {"input_tokens": 10, "output_tokens": 1}}})
        self.event("content_block_start",
                   {"index": 0, "content_block": {"type": "text", "text": ""}})
        self.paced(pieces(text, deltas if streamed else 1), lambda p: self.event(
            "content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": p}}))
        self.event("content_block_stop", {"index": 0})
        self.event("message_delta", {"delta": {"stop_reason": "end_turn"},
                                     "usage": {"output_tokens": deltas}})
        self.event("message_stop", {})
        self.end_stream()
        if asked:
            Model.replied.release()

    def codex(self, body):
        asked = marker(body)
        Model.served.append((self.path, True, asked))
        streamed, chars, deltas = asked or (False, 2, 1)
        text = text_of(chars)
        n = len(Model.served)
        rid, mid = f"resp_{n}", f"msg_{n}"
        self.start_stream()
        self.event("response.created", {"response": {"id": rid, "status": "in_progress"}})
        self.event("response.output_item.added", {"output_index": 0, "item": {
            "type": "message", "id": mid, "role": "assistant", "status": "in_progress",
            "content": []}})
        self.paced(pieces(text, deltas if streamed else 1), lambda p: self.event(
            "response.output_text.delta",
            {"item_id": mid, "output_index": 0, "content_index": 0, "delta": p}))
        self.event("response.output_item.done", {"output_index": 0, "item": {
            "type": "message", "id": mid, "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}})
        self.event("response.completed", {"response": {
            "id": rid, "status": "completed", "usage": {
                "input_tokens": 10, "input_tokens_details": {"cached_tokens": 0},
                "output_tokens": 5, "output_tokens_details": {"reasoning_tokens": 0},
                "total_tokens": 15}}})
        self.end_stream()
        if asked:
            Model.replied.release()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class Host:
    def __init__(self, quav, program, url):
        self.quav = quav
        self.program = program
        self.dir = tempfile.mkdtemp(prefix="quav-real-")
        self.home = f"{self.dir}/home"
        conf = f"{self.dir}/conf"
        for d in (conf, f"{self.home}/work", f"{self.dir}/data"):
            os.makedirs(d, mode=0o700)
        env = {}
        self.env = dict(os.environ, HOME=self.home)
        if program == "claude":
            row = {"adapter": "claude", "command": [CLAUDE]}
            self.env.update(ANTHROPIC_BASE_URL=url, ANTHROPIC_API_KEY="sk-test-123")
        else:
            codex_home = f"{self.home}/.codex"
            os.makedirs(codex_home, mode=0o700)
            with open(f"{codex_home}/config.toml", "w") as f:
                f.write(f'model = "{CODEX_MODEL}"\nmodel_provider = "quav-test"\n'
                        'check_for_update_on_startup = false\n\n[analytics]\nenabled = false\n\n'
                        '[features]\nplugins = false\n\n[model_providers.quav-test]\n'
                        f'name = "quav-test"\nbase_url = "{url}/v1"\nwire_api = "responses"\n'
                        f'env_key = "{CODEX_KEY}"\nsupports_websockets = false\n'
                        'request_max_retries = 0\nstream_max_retries = 0\n')
            row = {"adapter": "codex", "command": [CODEX], "env": {CODEX_KEY: "sk-test-123"}}
            self.env.update(CODEX_HOME=codex_home)
        files = {
            "entrypoint.json": json.dumps({"host": "@file:host.yaml",
                                           "session": "@file:session.json",
                                           "terminal": "@file:terminal.toml"}),
            "host.yaml": "daemon_grace: 1h\n",
            "terminal.toml": 'shell = "/bin/sh"\n',
            "quav.env": "LINGER=10m\n",
            "session.json": json.dumps({"linger": "${LINGER}",
                                        "harnesses": {program: row}}, indent=2),
        }
        for name, text in files.items():
            with open(f"{conf}/{name}", "w") as f:
                f.write(text)
        self.flags = ["--config", conf, "--data-dir", f"{self.dir}/data",
                      "--harness-connect", "off", "--host-own-scope", "false",
                      "--socket", f"{self.dir}/data/quav.sock"]
        self.proc = subprocess.Popen([quav, "serve"] + self.flags, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        said = b""
        while b"; stop with Ctrl-C\n" not in said:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                raise RuntimeError(f"quav serve ended: {said.decode(errors='replace')}")
            said += chunk
        threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True).start()
        self.run(["agent", "create", "helper", "--harness", program,
                  "--workdir", f"{self.home}/work"])

    def run(self, args):
        out = subprocess.run([self.quav] + self.flags + args + ["--json"], env=self.env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError(f"quav {' '.join(args)}: {out.stdout} {out.stderr}")
        return json.loads(out.stdout)

    def cpu_ms(self):
        # The process's own CPU clock (Linux's clock id for a process: ~pid << 3 | 2) counts in
        # nanoseconds; a reply costs a few clock ticks, which would round it to tens of percent.
        try:
            return time.clock_gettime((~self.proc.pid << 3) | 2) * 1000.0
        except OSError:
            pass
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000.0 / TICK

    def reply(self, streamed, chars, deltas):
        """The host's CPU for one reply, in a new session whose run has answered a short message
        first (so that neither the program's start nor earlier replies weigh on it)."""
        self.session = self.run(["session", "create", "helper"])["session"]["id"]
        self.after = 0
        self.turn(False, 20, 1)
        before = self.cpu_ms()
        self.turn(streamed, chars, deltas)
        time.sleep(0.3)
        ms = self.cpu_ms() - before
        self.run(["session", "archive", self.session])
        return ms

    def turn(self, streamed, chars, deltas):
        mode = "streamed" if streamed else "one"
        self.run(["session", "send", self.session, "--text",
                  f"Please answer: quav-reply {mode} {chars} {deltas}"])
        # Nothing asks the host anything while the reply streams.
        if not Model.replied.acquire(timeout=300):
            raise RuntimeError("the program asked for no reply within five minutes")
        until = time.monotonic() + 300
        while time.monotonic() < until:
            time.sleep(0.05)
            page = self.run(["session", "messages", self.session, "--after", str(self.after)])
            done = any(m.get("author") == 2 and m.get("final") and len(m.get("text", "")) == chars
                       for m in page.get("items", []))
            if done:
                self.after = page.get("next", self.after)
                break
        else:
            raise RuntimeError("no reply within five minutes")

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def shape(program):
    chars, deltas = (50000, 2000) if program == "claude" else (50000, 500)
    return chars, int(os.environ.get("DELTAS", deltas))


def main():
    # Stopped from outside, the hosts are stopped too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    which, quavs = sys.argv[1], sys.argv[2:]
    programs = ["claude", "codex"] if which == "both" else [which]
    server = Server(("127.0.0.1", 0), Model)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    hosts = []
    try:
        for q in quavs:
            for program in programs:
                hosts.append(Host(q, program, url))
        for h in hosts:
            h.reply(False, 20, 1)  # the program's first start
        figures = {(h.quav, h.program): ([], []) for h in hosts}
        for _ in range(ROUNDS):
            for h in hosts:
                chars, deltas = shape(h.program)
                figures[(h.quav, h.program)][0].append(h.reply(True, chars, deltas))
                figures[(h.quav, h.program)][1].append(h.reply(False, chars, 1))
        per_delta = {}
        for (q, program), (s, o) in figures.items():
            chars, deltas = shape(program)
            ms, mo = statistics.median(s), statistics.median(o)
            beyond = (ms - mo) * 1000 / max(deltas - 1, 1)
            per_delta[(q, program)] = (ms * 1000 / deltas, beyond)
            s, o = [round(x, 1) for x in s], [round(x, 1) for x in o]
            print(f"{q}\n  {program}: {chars} characters in {deltas} deltas: host CPU "
                  f"{ms:.1f} ms ({ms * 1000 / deltas:.0f} us a delta; rounds {s}); in one "
                  f"delta {mo:.1f} ms ({o}); streamed / one {ms / max(mo, 1):.1f}; beyond "
                  f"the one-delta reply {beyond:.0f} us a delta")
        if which == "both":
            for q in quavs:
                (cd, cb), (xd, xb) = per_delta[(q, "claude")], per_delta[(q, "codex")]
                print(f"{q}\n  codex over claude, a delta: {xd / cd:.2f} times; beyond the "
                      f"one-delta reply: {xb / max(cb, 1e-9):.2f} times")
        if os.environ.get("SHOW_REQUESTS"):
            for r in Model.served:
                print("  served", r)
    finally:
        for h in hosts:
            h.close()
        server.shutdown()


if __name__ == "__main__":
    main()
