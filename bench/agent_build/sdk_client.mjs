// The SDK's own client doing what an agent build does up to a warm session:
// spawn the agent, "initialize", "session/new". Prints the mean milliseconds
// over N runs. Usage: node sdk_client.mjs <sdk-dir> <agent.mjs> <cwd> <n>
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { Readable, Writable } from "node:stream";

const [sdkDir, agentPath, cwd, runs] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, "package.json"));
const acp = await import(require.resolve("@agentclientprotocol/sdk"));

let total = 0;
for (let i = 0; i < Number(runs); i++) {
  const start = performance.now();
  const child = spawn(process.execPath, [agentPath], { stdio: ["pipe", "pipe", "inherit"] });
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  await acp.client({ name: "bench-client" }).connectWith(stream, async (ctx) => {
    await ctx.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    await ctx.request("session/new", { cwd, mcpServers: [] });
  });
  total += performance.now() - start;
  child.kill("SIGKILL");
  await new Promise((r) => child.once("exit", r));
}
console.log((total / Number(runs)).toFixed(3));
