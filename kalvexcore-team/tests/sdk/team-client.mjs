// Team members as the official MCP SDK's Client sees the team tool server:
// the HTTP form through StreamableHTTPClientTransport (Authorization and
// x-slot-id on every request, a new connection for each), the framed TCP form
// through the small transport below, which adds the token and slot to
// "initialize" as the member bridges do.
//   node team-client.mjs <plan.json>
// The plan: {"sdk_dir", "http_port", "tcp_port", "token", "steps": [...]};
// a step is {"as": slot, "form": "http"|"tcp", "op": "list"|"call", "name",
// "arguments"} or {"op": "parallel", "steps": [...]}. Prints one JSON array,
// one entry per step (a parallel step gives an array).
import { readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const sdk = (p) => import(`${plan.sdk_dir}/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`);
const { Client } = await sdk("client/index.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");
const { ResultSchema } = await sdk("types.js");

// fetch over node:http without an agent: no connection is reused, as the
// server answers one request per connection.
function fetchOnce(url, init = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    new Headers(init.headers).forEach((v, k) => (headers[k] = v));
    // As fetch does for a text body: its length, never chunks.
    if (init.body) headers["content-length"] = String(Buffer.byteLength(init.body));
    const req = http.request(url, { method: init.method || "GET", headers, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) h.set(k, Array.isArray(v) ? v.join(", ") : v);
        const body = res.statusCode === 204 ? null : Buffer.concat(chunks);
        resolve(new Response(body, { status: res.statusCode, headers: h }));
      });
    });
    req.on("error", reject);
    if (init.body) req.write(init.body);
    req.end();
  });
}

class FramedTransport {
  constructor(port, token, slot) {
    Object.assign(this, { port, token, slot, buffer: Buffer.alloc(0) });
  }
  start() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(this.port, "127.0.0.1", resolve);
      this.socket.once("error", reject);
      this.socket.on("data", (chunk) => {
        this.buffer = Buffer.concat([this.buffer, chunk]);
        while (this.buffer.length >= 4 && this.buffer.length >= 4 + this.buffer.readUInt32BE(0)) {
          const n = this.buffer.readUInt32BE(0);
          const message = JSON.parse(this.buffer.subarray(4, 4 + n).toString("utf8"));
          this.buffer = this.buffer.subarray(4 + n);
          this.onmessage?.(message);
        }
      });
      this.socket.on("close", () => this.onclose?.());
    });
  }
  async send(message) {
    if (message.method === "initialize") {
      message = { ...message, params: { ...message.params, auth_token: this.token, slot_id: this.slot } };
    }
    const body = Buffer.from(JSON.stringify(message), "utf8");
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    this.socket.write(Buffer.concat([head, body]));
  }
  async close() {
    this.socket.end();
  }
}

const clients = new Map();
async function client(slot, form) {
  const key = `${form}:${slot}`;
  if (!clients.has(key)) {
    const c = new Client({ name: "team-member", version: "1.0.0" });
    const transport =
      form === "tcp"
        ? new FramedTransport(plan.tcp_port, plan.token, slot)
        : new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${plan.http_port}/mcp`), {
            fetch: fetchOnce,
            requestInit: { headers: { authorization: `Bearer ${plan.token}`, "x-slot-id": slot } },
          });
    await c.connect(transport);
    clients.set(key, c);
  }
  return clients.get(key);
}

async function run(step) {
  if (step.op === "parallel") return Promise.all(step.steps.map(run));
  try {
    const c = await client(step.as, step.form);
    if (step.op === "list") {
      // The framed form lists whole descriptors ("input_schema"), which the
      // SDK's own listTools would refuse: read it as a plain result.
      const listed =
        step.form === "tcp" ? await c.request({ method: "tools/list" }, ResultSchema) : await c.listTools();
      return { tools: listed.tools };
    }
    return await c.callTool({ name: step.name, arguments: step.arguments });
  } catch (e) {
    return { thrown: { code: e.code ?? null, message: String(e.message) } };
  }
}

const out = [];
for (const step of plan.steps) out.push(await run(step));
for (const c of clients.values()) await c.close();
process.stdout.write(JSON.stringify(out));
