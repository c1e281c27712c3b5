// An MCP client written with the protocol's reference SDK, for the tests that take the real
// `quav mcp` through it: the SDK starts the server on its standard input and output, checks every
// answer against the protocol's schema and fails on any it refuses. The SDK is loaded from the
// folder named by MCP_SDK_DIR (where scripts/install-deps puts it).
//
//   node mcp_sdk_client.mjs '{"command":"quav","args":["mcp"],"env":{...},
//                             "calls":[{"name":"context","arguments":{}}]}'
//
// It writes one JSON object: the server's name and version, its instructions, its tools, the
// result of each call in order, and whether ping was answered.
import { createRequire } from "node:module";

const dir = process.env.MCP_SDK_DIR;
if (!dir) {
  process.stderr.write("mcp_sdk_client: MCP_SDK_DIR is not set\n");
  process.exit(2);
}
const require = createRequire(dir.replace(/\/?$/, "/"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const plan = JSON.parse(process.argv[2]);
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args ?? [],
  env: plan.env ?? {},
  stderr: "inherit",
});
const client = new Client({ name: "quav-test", version: "1" });
await client.connect(transport);
const out = {
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  capabilities: client.getServerCapabilities(),
};
out.tools = (await client.listTools()).tools;
out.results = [];
for (const call of plan.calls ?? []) {
  out.results.push(await client.callTool({ name: call.name, arguments: call.arguments ?? {} }));
}
out.ping = await client.ping();
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
