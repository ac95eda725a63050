// A remote agent's endpoint for the black-box tests, built on the `ws`
// package's server. Usage: node ws_peer.cjs [CERT KEY]
// With a certificate and key it serves wss://, else ws://, on 127.0.0.1 and
// a free port. Prints {"port": N} once listening, then one line per upgrade
// request with its headers and one per connection that closes.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const [cert, key] = process.argv.slice(2);
const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
  : http.createServer();
const wss = new WebSocketServer({ server });
wss.on('connection', (socket, req) => {
  print({ event: 'upgrade', url: req.url, headers: req.headers });
  socket.on('message', (data) => print({ event: 'message', data: data.toString() }));
  socket.on('close', (code) => print({ event: 'close', code }));
});
server.on('tlsClientError', (err) => print({ event: 'tls-error', message: err.message }));
server.listen(0, '127.0.0.1', () => print({ port: server.address().port }));
