#!/usr/bin/env python3
# The memory of the server over many short turns of one built-in-engine
# conversation, and after that conversation is deleted: the resident size every
# N turns, with --stats also the allocator's bytes in use (read through gdb's
# malloc_stats), which tells kept data from freed memory the allocator holds.
# A loopback stand-in answers every model request with one short text.
# Usage: turn_memory.py <kalvexcore binary> <turns> [--every N] [--stats]
import http.client, http.server, json, os, shutil, socketserver, subprocess, sys, tempfile, threading, time

binary, turns = sys.argv[1], int(sys.argv[2])
every = int(sys.argv[sys.argv.index('--every') + 1]) if '--every' in sys.argv else max(1, turns // 10)


class Vendor(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *a):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get('content-length', 0)))
        chunk = lambda d, f=None: 'data: ' + json.dumps({'id': 'c', 'object': 'chat.completion.chunk', 'model': 'm', 'choices': [{'index': 0, 'delta': d, 'finish_reason': f}]}) + '\n\n'
        last = json.loads(chunk({}, 'stop')[6:])
        last['usage'] = {'prompt_tokens': 7, 'completion_tokens': 3}
        body = (chunk({'content': 'Short answer.'}) + 'data: ' + json.dumps(last) + '\n\ndata: [DONE]\n\n').encode()
        self.send_response(200)
        self.send_header('content-type', 'text/event-stream')
        self.send_header('content-length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


vendor = Server(('127.0.0.1', 0), Vendor)
threading.Thread(target=vendor.serve_forever, daemon=True).start()

work = tempfile.mkdtemp(prefix='memturns-')
home = os.path.join(work, 'home')
os.makedirs(home)
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'), KALVEX_MEMORY_DIR=os.path.join(home, 'memory'), SHELL='/bin/sh')
proc = subprocess.Popen([binary, '--data-dir', os.path.join(work, 'data'), '--local', '--port', '0'], stdout=subprocess.PIPE, stderr=open(os.path.join(work, 'stderr.txt'), 'w'), env=env, text=True)
port = None
for line in proc.stdout:
    if line.startswith('KALVEXCORE_LISTENING'):
        port = json.loads(line.split(' ', 1)[1])['port']
        break
if port is None:
    raise SystemExit('the server did not start')
threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()


def server_pid():
    return proc.pid


def rss_mb():
    for line in open(f'/proc/{server_pid()}/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) / 1024


def in_use():
    if '--stats' not in sys.argv:
        return ''
    f = os.path.join(work, 'stderr.txt')
    before = os.path.getsize(f)
    subprocess.run(['gdb', '-p', str(server_pid()), '-batch', '-ex', 'call (void)malloc_stats()'], capture_output=True)
    time.sleep(0.2)
    text = open(f).read()[before:]
    total = [l for l in text.splitlines() if l.startswith('in use bytes')]
    return f', heap in use {int(total[-1].split()[-1]) / 1048576:.1f} MB' if total else ''


def call(method, path, body=None):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers={'Content-Type': 'application/json'})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, (json.loads(data) if data else None)


st, p = call('POST', '/api/providers', {'platform': 'openai', 'name': 'fake', 'base_url': f'http://127.0.0.1:{vendor.server_address[1]}/v1', 'api_key': 'sk-x', 'models': ['gpt-4o']})
assert st == 201, (st, p)
ws = os.path.join(work, 'ws')
os.makedirs(ws)
st, conv = call('POST', '/api/conversations', {'type': 'kalvexng', 'name': 'mem', 'model': {'provider_id': p['data']['id'], 'model': 'gpt-4o'}, 'extra': {'workspace': ws}})
assert st == 201, (st, conv)
cid = conv['data']['id']


def send(text):
    while True:
        st, r = call('POST', f'/api/conversations/{cid}/messages', {'content': text})
        if st == 202:
            return
        if st != 409:
            raise SystemExit(f'send: {st} {r}')
        time.sleep(0.005)


def wait_idle():
    while True:
        st, r = call('GET', f'/api/conversations/{cid}')
        if r['data'].get('status') == 'finished':
            return
        time.sleep(0.005)


print(f'start rss {rss_mb():.1f} MB', flush=True)
send('warm up')
t0 = time.time()
for i in range(1, turns + 1):
    send(f'turn {i}')
    if i % every == 0:
        print(f'turn {i}: rss {rss_mb():.1f} MB{in_use()} ({time.time() - t0:.0f} s)', flush=True)
# the last turn's end
time.sleep(0.5)
send('last')
time.sleep(1)
print(f'after turns rss {rss_mb():.1f} MB', flush=True)
st, _ = call('DELETE', f'/api/conversations/{cid}')
time.sleep(3)
print(f'after delete ({st}) rss {rss_mb():.1f} MB{in_use()}', flush=True)
proc.terminate()
proc.wait(60)
vendor.shutdown()
shutil.rmtree(work, ignore_errors=True)
