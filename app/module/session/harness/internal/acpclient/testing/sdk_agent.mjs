// An ACP agent written with the protocol's reference SDK, for the test that takes quav's ACP
// transport through a session against it. It speaks on its standard input and output; the SDK
// is loaded from the folder named by ACP_SDK_DIR (where scripts/install-deps puts it).
//
// What a prompt does depends on its text:
//   "chunks"      answers in three agent_message_chunk updates, then ends the turn
//   "permission"  asks the host's permission to run a tool, says which option came back
//   "refused"     asks the host to read a file, says how the host refused
//   "wait"        waits for session/cancel, then ends the turn as cancelled
//   "servers"     says the tool servers its session was given
import { createRequire } from "node:module";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const dir = process.env.ACP_SDK_DIR;
if (!dir) {
  process.stderr.write("sdk_agent: ACP_SDK_DIR is not set\n");
  process.exit(2);
}
const require = createRequire(dir.replace(/\/?$/, "/"));
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const sessions = new Map(); // session id -> { servers, cancel: function to end a waiting turn }
let made = 0;

const options = [
  {
    id: "model",
    name: "Model",
    category: "model",
    type: "select",
    currentValue: "m1",
    options: [
      { value: "m1", name: "One" },
      { value: "m2", name: "Two" },
    ],
  },
];

function say(client, sessionId, text, messageId) {
  return client.notify("session/update", {
    sessionId,
    update: {
      sessionUpdate: "agent_message_chunk",
      messageId,
      content: { type: "text", text },
    },
  });
}

const app = acp
  .agent({ name: "quav-sdk-test-agent" })
  .onRequest("initialize", () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false, sessionCapabilities: { resume: {} } },
  }))
  .onRequest("session/new", ({ params }) => {
    const sessionId = `sess-${++made}`;
    sessions.set(sessionId, { servers: params.mcpServers, cancel: null });
    return { sessionId, configOptions: options };
  })
  .onRequest("session/resume", ({ params }) => {
    sessions.set(params.sessionId, { servers: params.mcpServers, cancel: null });
    return { configOptions: options };
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    const session = sessions.get(params.sessionId);
    if (!session) throw acp.RequestError.invalidParams(undefined, "no such session");
    const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    const id = params.sessionId;
    switch (text) {
      case "chunks":
        for (const part of ["Hel", "lo, ", "world"]) await say(client, id, part, "m1");
        return { stopReason: "end_turn" };
      case "permission": {
        const r = await client.request("session/request_permission", {
          sessionId: id,
          toolCall: {
            toolCallId: "call-1",
            title: "Run ls",
            kind: "execute",
            status: "pending",
            rawInput: { command: "ls" },
          },
          options: [
            { optionId: "allow-once", name: "Allow", kind: "allow_once" },
            { optionId: "reject-once", name: "Reject", kind: "reject_once" },
          ],
        });
        const said =
          r.outcome.outcome === "selected" ? `chose ${r.outcome.optionId}` : "cancelled";
        await say(client, id, said, "m2");
        return { stopReason: "end_turn" };
      }
      case "refused":
        try {
          await client.request("fs/read_text_file", { sessionId: id, path: "/etc/hostname" });
          await say(client, id, "read it", "m3");
        } catch (e) {
          await say(client, id, `refused ${e.code} ${e.message}`, "m3");
        }
        return { stopReason: "end_turn" };
      case "wait":
        await new Promise((resolve) => {
          session.cancel = resolve;
        });
        session.cancel = null;
        return { stopReason: "cancelled" };
      case "servers":
        await say(client, id, JSON.stringify(session.servers), "m4");
        return { stopReason: "end_turn" };
      default:
        return { stopReason: "refusal" };
    }
  })
  .onNotification("session/cancel", ({ params }) => {
    const session = sessions.get(params.sessionId);
    if (session && session.cancel) session.cancel();
  });

const connection = app.connect(
  acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)),
);
await connection.closed;
