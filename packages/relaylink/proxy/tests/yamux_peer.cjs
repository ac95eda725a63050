// A yamux server written by others (yamux-js), as the peer of the tunnel's
// multiplexer tests. Usage: node yamux_peer.cjs MODE; prints "port N" once it
// listens and serves one connection.
//   echo    every stream opened to it echoes what it receives
//   source  opens one stream and sends BYTES (argv[3]) bytes of a pattern, then FIN
//   goaway  answers the first stream's data with a GoAway (normal)
//   flood   opens COUNT (argv[3]) streams at once; prints "reset N" with how
//           many of them the other side reset
// yamux-js drops bytes when a frame arrives split over socket reads, so the
// socket is first cut into whole frames (an adapter, not a change of the
// protocol).
'use strict';
const net = require('net');
const { Transform } = require('stream');
const { Server } = require('yamux-js');

const mode = process.argv[2];
const arg = Number(process.argv[3] || 0);

class Framer extends Transform {
  constructor() {
    super();
    this.buf = Buffer.alloc(0);
  }
  _transform(chunk, enc, cb) {
    this.buf = Buffer.concat([this.buf, chunk]);
    for (;;) {
      if (this.buf.length < 12) break;
      const type = this.buf.readUInt8(1);
      const len = type === 0 ? this.buf.readUInt32BE(8) : 0;
      if (this.buf.length < 12 + len) break;
      this.push(this.buf.subarray(0, 12 + len));
      this.buf = this.buf.subarray(12 + len);
    }
    cb();
  }
}

function pattern(offset, n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (offset + i) % 251;
  return b;
}

const server = net.createServer((sock) => {
  server.close();
  const quiet = () => {};
  const yamux = new Server((stream) => {
    stream.on('error', quiet);
    if (mode === 'echo') stream.on('data', (d) => stream.write(d));
    if (mode === 'goaway') stream.on('data', () => yamux.goAway(0));
  }, { logger: quiet });
  yamux.on('error', quiet);
  sock.on('error', quiet);
  sock.pipe(new Framer()).pipe(yamux).pipe(sock);
  sock.on('close', () => process.exit(0));

  if (mode === 'source') {
    const stream = yamux.open();
    stream.on('error', quiet);
    let sent = 0;
    const pump = () => {
      while (sent < arg) {
        const n = Math.min(65536, arg - sent);
        const ok = stream.write(pattern(sent, n));
        sent += n;
        if (!ok) return stream.once('drain', pump);
      }
      stream.close();
    };
    pump();
  }
  if (mode === 'flood') {
    const streams = [];
    for (let i = 0; i < arg; i++) {
      const s = yamux.open();
      s.on('error', quiet);
      streams.push(s);
    }
    setTimeout(() => {
      const reset = streams.filter((s) => s.state === 7).length;
      process.stdout.write(`reset ${reset}\n`);
    }, 1500);
  }
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`port ${server.address().port}\n`));
