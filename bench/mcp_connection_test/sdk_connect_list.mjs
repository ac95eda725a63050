// The SDK's own client doing what a stdio connection test does, N times one
// after the other: start the reference server, connect (initialize and the
// initialized notification), list its tools, kill the server and wait for it to
// exit. Prints {"rounds":N,"seconds":S}.
//   node sdk_connect_list.mjs <rounds>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { fileURLToPath } from "node:url";
import path from "node:path";

const rounds = Number(process.argv[2] || 10);
const here = path.dirname(fileURLToPath(import.meta.url));
const server = path.join(here, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

async function round() {
  const transport = new StdioClientTransport({ command: process.execPath, args: [server, "stdio"], stderr: "ignore" });
  const client = new Client({ name: "bench", version: "1" });
  await client.connect(transport);
  const { tools } = await client.listTools();
  if (!tools.some((t) => t.name === "echo")) throw new Error("no echo tool");
  // Stopped as the connection test stops its server: killed, and awaited
  // until it has exited (close() resolves on the process's "close").
  process.kill(transport.pid, "SIGKILL");
  await client.close();
}

const start = process.hrtime.bigint();
for (let i = 0; i < rounds; i++) await round();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ rounds, seconds }) + "\n");
process.exit(0);
