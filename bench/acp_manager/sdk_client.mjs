// The SDK's own client driving the scripted fixture agent: N prompt turns
// one after the other; prints {"turns":N,"seconds":S}.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";
import * as path from "node:path";
import * as acp from "@agentclientprotocol/sdk";

const turns = Number(process.argv[2] || 500);
const here = path.dirname(fileURLToPath(import.meta.url));
const agent = spawn("node", [path.join(here, "manager-agent.mjs")], { stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));
let chunks = 0;

await acp
  .client({ name: "bench-client" })
  .onNotification("session/update", async () => {
    chunks++;
  })
  .connectWith(stream, async (ctx) => {
    await ctx.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    const session = await ctx.request("session/new", { cwd: "/tmp", mcpServers: [] });
    const start = process.hrtime.bigint();
    for (let i = 0; i < turns; i++) {
      await ctx.request("session/prompt", { sessionId: session.sessionId, prompt: [{ type: "text", text: "turn " + i }] });
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(JSON.stringify({ turns, seconds, chunks }) + "\n");
  });
agent.kill("SIGKILL");
process.exit(0);
