// WebSocket client for the server tests, built on the `ws` package.
// Usage: node ws_client.cjs URL ACTIONS_JSON [PROTOCOLS separated by newlines] [OPTIONS_JSON]
// Prints one JSON object per line for every event; runs the actions (send,
// sendBinary, sendHex, await, awaitSeq, sleep, waitFile, close, pause, resume, report)
// in order once the connection is open. OPTIONS_JSON: {"headers": {...}, "origin": "...",
// "quiet": true, "limitMs": n (default 20000), "turns": true, "stamps": true}; a quiet client prints no
// message lines, only counts them and keeps the "seq" of each envelope's data for the "report" action.
// A "turns" client prints no message lines either but sums up each conversation's turn at its
// "turn.completed": {"event": "turn", conversation_id, turn_id, text (the "content" deltas concatenated
// in arrival order, a "replace" payload replacing what its message id streamed), finish (a "finish"
// was seen), contents (the number of "content" events), stamps (with "stamps": each content event's
// receive time in ms since the epoch)}.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, actionsJson, protocolText, optionsJson] = process.argv.slice(2);
const actions = JSON.parse(actionsJson || '[]');
const protocols = protocolText ? protocolText.split('\n') : undefined;
const options = JSON.parse(optionsJson || '{}');
const seqs = [];
const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

let received = 0;
let waiter = null;
const { performance } = require('perf_hooks');
const turns = new Map();
function onTurnEvent(m) {
  const d = m.data || {};
  if (!turns.has(d.conversation_id)) turns.set(d.conversation_id, { order: [], texts: new Map(), finish: false, contents: 0, stamps: [] });
  const t = turns.get(d.conversation_id);
  if (m.name === 'message.stream' && d.type === 'content') {
    const content = (d.data && d.data.content) || '';
    if (!t.texts.has(d.msg_id)) { t.texts.set(d.msg_id, ''); t.order.push(d.msg_id); }
    t.texts.set(d.msg_id, d.replace ? content : t.texts.get(d.msg_id) + content);
    if (!d.replace) {
      t.contents += 1;
      if (options.stamps) t.stamps.push(performance.timeOrigin + performance.now());
    }
  } else if (m.name === 'message.stream' && d.type === 'finish') {
    t.finish = true;
  } else if (m.name === 'turn.completed') {
    turns.delete(d.conversation_id);
    print({ event: 'turn', conversation_id: d.conversation_id, turn_id: d.turn_id, finish: t.finish, contents: t.contents,
            text: t.order.map((id) => t.texts.get(id)).join(''), stamps: options.stamps ? t.stamps : undefined });
  }
}
const ws = new WebSocket(url, protocols, {
  maxPayload: 256 * 1024 * 1024,
  headers: options.headers || {},
  origin: options.origin,
});
// Exits once what was printed has been written: a pipe that is full takes
// the rest asynchronously, and process.exit alone would drop it.
const exitAfterOutput = (code) => process.stdout.write('', () => process.exit(code));
const limit = setTimeout(() => { print({ event: 'timeout' }); exitAfterOutput(1); }, options.limitMs || 20000);

ws.on('upgrade', (res) => print({ event: 'upgrade', headers: res.headers }));
ws.on('unexpected-response', (req, res) => {
  print({ event: 'unexpected-response', status: res.statusCode });
  process.exit(0);
});
ws.on('error', (err) => print({ event: 'error', message: String(err.message) }));
ws.on('ping', (data) => print({ event: 'ping', data: data.toString() }));
ws.on('message', (data, isBinary) => {
  received += 1;
  if (options.turns) {
    try { onTurnEvent(JSON.parse(data.toString())); } catch (e) { print({ event: 'bad-frame' }); }
  } else if (options.quiet) {
    try { seqs.push(JSON.parse(data.toString()).data.seq); } catch (e) { seqs.push(null); }
  } else {
    print({ event: 'message', binary: isBinary, length: data.length, data: isBinary ? '' : data.toString() });
  }
  if (waiter && received >= waiter.count) { const w = waiter; waiter = null; w.resolve(); }
});
ws.on('close', (code, reason) => {
  print({ event: 'close', code, reason: reason.toString() });
  clearTimeout(limit);
  exitAfterOutput(0);
});
ws.on('open', async () => {
  print({ event: 'open', protocol: ws.protocol });
  for (const a of actions) {
    if ('send' in a) ws.send(a.send);
    else if ('sendBinary' in a) ws.send(Buffer.alloc(a.sendBinary, 7));
    else if ('sendHex' in a) ws.send(Buffer.from(a.sendHex, 'hex'));
    else if ('sendText' in a) ws.send('a'.repeat(a.sendText));
    else if ('await' in a) {
      if (received < a.await) await new Promise((resolve) => { waiter = { count: a.await, resolve }; });
    } else if ('sleep' in a) await new Promise((r) => setTimeout(r, a.sleep));
    else if ('close' in a) ws.close(a.close[0], a.close[1]);
    else if ('awaitSeq' in a) {
      while (!seqs.includes(a.awaitSeq)) await new Promise((r) => setTimeout(r, 10));
    } else if ('waitFile' in a) {
      while (!fs.existsSync(a.waitFile)) await new Promise((r) => setTimeout(r, 10));
    } else if ('pause' in a) ws._socket.pause();  // stop reading: the kernel buffers fill up
    else if ('resume' in a) ws._socket.resume();
    else if ('report' in a) print({ event: 'report', received, seqs });
    print({ event: 'done', action: Object.keys(a)[0] });
  }
});
