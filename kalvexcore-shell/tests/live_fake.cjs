// A scripted speech service for the live relay's tests: a WebSocket server
// (plain, or TLS with the given certificate) that records what it receives
// and answers by a script. Usage: node live_fake.cjs OPTIONS_JSON
// (CommonJS, so that NODE_PATH finds the test peers' `ws`.) Prints "PORT <n>"
// once listening. OPTIONS_JSON:
//   record: file that gets one JSON line per event (upgrade with url and
//           headers, text frames, appends and binary frames by size and first
//           bytes, what was sent, the client's close with its code);
//   tls: {cert, key} (PEM files);
//   refuse: {status, body}: every upgrade is answered with this response;
//   acceptDelay: ms to wait before answering an upgrade;
//   resetAfterAccept: the upgrade is answered and the connection reset right
//           behind the answer, so the client's first write after it fails;
//   quiet: audio frames are counted, not recorded;
//   neverRead: the upgrade is answered and nothing is ever read from the
//           connection, so its buffers fill and the relay's writes wait;
//   on: reactions, each a list of actions run in order per connection:
//       "open", "text:<type>" (a JSON text frame by its "type"), "text:*",
//       "binary" / "append" (every audio frame) or "binary:<n>" / "append:<n>"
//       (the n-th, from 1), "close" (the client's close frame).
//   Actions: {"send": value} (JSON text; with "times": n, n copies, each sent
//            once the one before is written, so a relay that stops taking
//            them stops the copies, and recorded once with its size),
//            {"sendText": "raw"}, {"sleep": ms},
//            {"close": [code, reason]} or {"close": null} (no status code),
//            {"terminate": true} (drop the TCP connection).
//   A "$count" inside a sent string is replaced by the audio frames seen so far.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const opts = JSON.parse(process.argv[2] || '{}');
const on = opts.on || {};
const record = (obj) => { if (opts.record) fs.appendFileSync(opts.record, JSON.stringify({ ...obj, t: Date.now() }) + '\n'); };

const server = opts.tls
  ? https.createServer({ cert: fs.readFileSync(opts.tls.cert), key: fs.readFileSync(opts.tls.key) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });

server.on('upgrade', (req, socket, head) => {
  record({ ev: 'upgrade', url: req.url, headers: req.headers });
  if (opts.refuse) {
    const body = Buffer.from(opts.refuse.body || '');
    socket.end(`HTTP/1.1 ${opts.refuse.status} ${http.STATUS_CODES[opts.refuse.status] || 'Status'}\r\n` +
               `Content-Type: text/plain\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n` + body);
    return;
  }
  // acceptDelay: the answer to the upgrade comes this many ms late.
  setTimeout(() => {
    if (opts.resetAfterAccept) {
      // Written here rather than by the library: nothing may come between the
      // answer and the reset, or the client gets to write in between.
      const accept = crypto.createHash('sha1')
        .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                   `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
      socket.resetAndDestroy();
      record({ ev: 'reset' });
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => session(ws));
  }, opts.acceptDelay || 0);
});

function session(ws) {
  if (opts.neverRead) {
    ws._socket.pause();
    record({ ev: 'deaf' });
    return;
  }
  let audio = 0;
  let chain = Promise.resolve();
  const fill = (v) => JSON.parse(JSON.stringify(v).split('$count').join(String(audio)));
  const run = (key) => {
    const actions = on[key];
    if (!actions) return false;
    chain = chain.then(async () => {
      for (const a of actions) {
        if (ws.readyState !== ws.OPEN && !('sleep' in a)) return;
        if ('send' in a && a.times) {
          const text = JSON.stringify(fill(a.send));
          record({ ev: 'sent', times: a.times, length: text.length });
          for (let i = 0; i < a.times && ws.readyState === ws.OPEN; i++) await new Promise((r) => ws.send(text, r));
        } else if ('send' in a) { const text = JSON.stringify(fill(a.send)); record({ ev: 'sent', data: text }); ws.send(text); }
        else if ('sendText' in a) { record({ ev: 'sent', data: a.sendText }); ws.send(a.sendText); }
        else if ('sleep' in a) await new Promise((r) => setTimeout(r, a.sleep));
        else if ('close' in a) { record({ ev: 'server-close' }); a.close ? ws.close(a.close[0], a.close[1]) : ws.close(); }
        else if ('terminate' in a) { record({ ev: 'terminate' }); ws.terminate(); }
      }
    });
    return true;
  };
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      audio += 1;
      if (!opts.quiet) record({ ev: 'binary', length: data.length, head: data.subarray(0, 4).toString('hex') });
      run('binary:' + audio) || run('binary');
      return;
    }
    const text = data.toString();
    let type = null;
    try { type = JSON.parse(text).type; } catch (e) { /* raw text */ }
    if (type === 'input_audio_buffer.append') {
      audio += 1;
      const bytes = Buffer.from(JSON.parse(text).audio, 'base64');
      if (!opts.quiet) record({ ev: 'append', length: bytes.length, head: bytes.subarray(0, 4).toString('hex') });
      run('append:' + audio) || run('append');
      return;
    }
    record({ ev: 'text', data: text });
    run('text:' + type) || run('text:*');
  });
  ws.on('close', (code, reason) => { record({ ev: 'close', code, reason: reason.toString() }); run('close'); });
  run('open');
}

server.listen(0, '127.0.0.1', () => process.stdout.write(`PORT ${server.address().port}\n`));
// The test's end closes our standard input: leave with it.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
