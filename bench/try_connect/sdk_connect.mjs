// The SDK's own client doing what a try-connect does, N times one after the
// other: start the agent (the same launcher the probe starts), "initialize",
// "session/new", stop it. Prints {"rounds":N,"seconds":S}.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [launcher, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 20);

async function round() {
  const agent = spawn(launcher, [], { stdio: ["pipe", "pipe", "inherit"], cwd: "/tmp" });
  const exited = once(agent, "exit");
  const stream = acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));
  await acp.client({ name: "bench-client" }).connectWith(stream, async (ctx) => {
    await ctx.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    await ctx.request("session/new", { cwd: "/tmp", mcpServers: [] });
  });
  agent.kill("SIGKILL");
  await exited;
}

const start = process.hrtime.bigint();
for (let i = 0; i < rounds; i++) await round();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ rounds, seconds }) + "\n");
process.exit(0);
