// Serves one chat completions stream of N content deltas per request, as a
// vendor would (one SSE event per delta, written in large batches).
// Usage: node stream_server.mjs <deltas>; prints "PORT <n>".
import http from 'node:http';

const n = Number(process.argv[2] ?? 100000);
const events = [];
for (let i = 0; i < n; i += 1) {
  events.push(`data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"tok${i} "},"finish_reason":null}]}\n\n`);
}
events.push('data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":5}}\n\n');
events.push('data: [DONE]\n\n');
const body = Buffer.from(events.join(''), 'utf8');

const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    let at = 0;
    const pump = () => {
      while (at < body.length) {
        const part = body.subarray(at, at + 65536);
        at += part.length;
        if (!res.write(part)) { res.once('drain', pump); return; }
      }
      res.end();
    };
    pump();
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`PORT ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
