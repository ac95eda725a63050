#!/usr/bin/env python3
# What a short turn costs, through the built server pinned to 4 cores
# (taskset) with a built-in-engine conversation and a loopback vendor that
# answers each request with 20 deltas: p50 and p95 from the send to
# "turn.completed" on /ws, the server's CPU per turn (its utime + stime), its
# fdatasync calls per turn (strace -f -c on a batch of its own) and its
# threads, for turns in one conversation and for first turns of new ones.
# Each figure is printed beside the same driver run against a second binary
# (the build before a change) in the same run, with the machine's load.
# Usage: turn_cost.py <kalvexcore> [<kalvexcore before>] [--turns N] [--deltas N] [--cores 0-3]
import base64, http.client, http.server, json, os, shutil, socket, socketserver, subprocess, sys, tempfile
import threading, time

args, _rest = [], sys.argv[1:]
while _rest:  # the binaries, with every "--name value" option left out
    if _rest[0].startswith('--'):
        _rest = _rest[2:]
    else:
        args.append(_rest.pop(0))
opt = lambda name, d: sys.argv[sys.argv.index(name) + 1] if name in sys.argv else d
TURNS = int(opt('--turns', '200'))
CORES = opt('--cores', '0-3')
DELTAS = int(opt('--deltas', '20'))


def sse(delta, finish=None):
    return {'id': 'c', 'object': 'chat.completion.chunk', 'model': 'm', 'choices': [{'index': 0, 'delta': delta, 'finish_reason': finish}]}


LAST = dict(sse({}, 'stop'), usage={'prompt_tokens': 7, 'completion_tokens': 3})
BODY = (''.join('data: ' + json.dumps(sse({'content': f'w{i} '})) + '\n\n' for i in range(DELTAS)) + 'data: ' + json.dumps(LAST) + '\n\ndata: [DONE]\n\n').encode()


class Vendor(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *a):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get('content-length', 0)))
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.send_response(200)
        self.send_header('content-type', 'text/event-stream')
        self.send_header('content-length', str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


class VendorServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class Ws:
    """A /ws reader: waits for the next "turn.completed" of a conversation."""

    def __init__(self, port):
        self.s = socket.create_connection(('127.0.0.1', port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(f'GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n'.encode())
        self.buf = b''
        while b'\r\n\r\n' not in self.buf:
            self.buf += self.s.recv(65536)
        assert self.buf.startswith(b'HTTP/1.1 101'), self.buf[:60]
        self.buf = self.buf[self.buf.index(b'\r\n\r\n') + 4:]

    def _need(self, n):
        while len(self.buf) < n:
            got = self.s.recv(65536)
            if not got:
                raise SystemExit('/ws closed')
            self.buf += got

    def frame(self):
        self._need(2)
        op, n, head = self.buf[0] & 15, self.buf[1] & 127, 2
        if n == 126:
            self._need(4); n, head = int.from_bytes(self.buf[2:4], 'big'), 4
        elif n == 127:
            self._need(10); n, head = int.from_bytes(self.buf[2:10], 'big'), 10
        self._need(head + n)
        data, self.buf = self.buf[head:head + n], self.buf[head + n:]
        return op, data

    def wait_completed(self, cid):
        while True:
            op, data = self.frame()
            if op == 1 and b'turn.completed' in data:
                m = json.loads(data)
                if m.get('name') == 'turn.completed' and m['data'].get('conversation_id') == cid:
                    return


def cpu_s(pid):
    f = open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf('SC_CLK_TCK')


def run(binary, vendor_port):
    work = tempfile.mkdtemp(prefix='turn-cost-')
    home = os.path.join(work, 'home')
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'), KALVEX_MEMORY_DIR=os.path.join(home, 'memory'), SHELL='/bin/sh', KALVEX_NODE_DIST_MIRROR='http://127.0.0.1:9')
    proc = subprocess.Popen(['taskset', '-c', CORES, binary, '--data-dir', os.path.join(work, 'data'), '--local', '--port', '0'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    port = None
    for line in proc.stdout:
        if line.startswith('KALVEXCORE_LISTENING'):
            port = json.loads(line.split(' ', 1)[1])['port']
            break
    if port is None:
        raise SystemExit('the server did not start')
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    conn.connect()
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # no delayed-ACK wait on the client's side

    def call(method, path, body=None):
        conn.request(method, path, body=json.dumps(body) if body is not None else None, headers={'Content-Type': 'application/json'})
        r = conn.getresponse()
        data = r.read()
        return r.status, (json.loads(data) if data else None)

    st, p = call('POST', '/api/providers', {'platform': 'openai', 'name': 'fake', 'base_url': f'http://127.0.0.1:{vendor_port}/v1', 'api_key': 'sk-x', 'models': ['gpt-4o']})
    assert st == 201, (st, p)
    ws_dir = os.path.join(work, 'ws')
    os.makedirs(ws_dir)

    def new_conversation():
        st, c = call('POST', '/api/conversations', {'type': 'kalvexng', 'name': 'cost', 'model': {'provider_id': p['data']['id'], 'model': 'gpt-4o'}, 'extra': {'workspace': ws_dir}})
        assert st == 201, (st, c)
        return c['data']['id']

    ws = Ws(port)

    def turn(cid, text):
        t0 = time.perf_counter()
        st, r = call('POST', f'/api/conversations/{cid}/messages', {'content': text})
        assert st == 202, (st, r)
        ws.wait_completed(cid)
        return (time.perf_counter() - t0) * 1000

    def batch(n, first):
        cids = [new_conversation() for _ in range(n)] if first else None
        cid = None if first else new_conversation()
        if not first:
            turn(cid, 'warm up')
        c0, times = cpu_s(proc.pid), []
        for i in range(n):
            times.append(turn(cids[i] if first else cid, f'turn {i}'))
        cpu = (cpu_s(proc.pid) - c0) * 1000 / n
        times.sort()
        return times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.95))], cpu

    def fdatasyncs(n):
        cid = new_conversation()
        turn(cid, 'warm up')
        out = os.path.join(work, 'strace.txt')
        tracer = subprocess.Popen(['strace', '-f', '-c', '-e', 'trace=fdatasync,fsync', '-o', out, '-p', str(proc.pid)], stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # attached to every thread
        for i in range(n):
            turn(cid, f'sync {i}')
        time.sleep(0.2)
        tracer.send_signal(2)
        tracer.wait(30)
        calls = 0
        for line in open(out):
            f = line.split()
            if f and f[-1] in ('fdatasync', 'fsync'):
                calls += int(f[3])
        return calls / n

    threads = lambda: len(os.listdir(f'/proc/{proc.pid}/task'))
    idle_threads = threads()
    batch(max(10, TURNS // 10), False)  # warm-up
    one = batch(TURNS, False)
    first = batch(max(20, TURNS // 4), True)
    syncs = fdatasyncs(min(50, TURNS)) if shutil.which('strace') else float('nan')
    busy_threads = threads()
    proc.terminate()
    proc.wait(60)
    shutil.rmtree(work, ignore_errors=True)
    return {'one': one, 'first': first, 'syncs': syncs, 'threads': (idle_threads, busy_threads)}


# The driver and the vendor keep off the server's cores.
_server_cores = set()
for part in CORES.split(','):
    lo, _, hi = part.partition('-')
    _server_cores.update(range(int(lo), int(hi or lo) + 1))
_others = os.sched_getaffinity(0) - _server_cores
if _others:
    os.sched_setaffinity(0, _others)
vendor = VendorServer(('127.0.0.1', 0), Vendor)
threading.Thread(target=vendor.serve_forever, daemon=True).start()
print(f'load: {open("/proc/loadavg").read().split()[:3]} (uptime: {subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()})')
print(f'server pinned to cores {CORES} (taskset); {DELTAS} deltas a turn; {TURNS} turns in one conversation')
results = [(label, run(b, vendor.server_address[1])) for label, b in zip(['this build', 'before'], args)]
print(f'{"":28s}' + ''.join(f'{label:>22s}' for label, _ in results))
rows = [('one conversation p50 ms', lambda r: r['one'][0]), ('one conversation p95 ms', lambda r: r['one'][1]),
        ('one conversation CPU ms/turn', lambda r: r['one'][2]), ('first turn p50 ms', lambda r: r['first'][0]),
        ('first turn p95 ms', lambda r: r['first'][1]), ('first turn CPU ms/turn', lambda r: r['first'][2]),
        ('fdatasync+fsync per turn', lambda r: r['syncs']), ('threads idle / after turns', None)]
for name, f in rows:
    cells = ''.join(f'{(f(r) if f else 0):22.2f}' if f else f'{"%d / %d" % r["threads"]:>22s}' for _, r in results)
    print(f'{name:28s}{cells}')
print('goal: p50 <= 5 ms, CPU <= 4 ms a turn on 4 quiet cores (Release), <= 2 durable commits a turn, pool threads <= CPUs allowed')
print(f'load after: {open("/proc/loadavg").read().split()[:3]}')
vendor.shutdown()
