#!/usr/bin/env python3
"""System calls per new proxied connection, counted with strace.

Starts nginx (a 512-byte file) and the core (--stdio, a MATCH,DIRECT
profile, the mixed port on a free port), warms up, then counts the core's
system calls (strace -c -f) while 64 clients each open a connection, do the
SOCKS5 handshake, GET the file and close, N times in all. Prints the calls
per connection by name.

  bench/inbound/conn_syscalls.py [--core build/release/bin/zarvo-dezoravu] [-n 6400]
"""
import argparse, asyncio, json, os, re, signal, socket, struct, subprocess, sys, tempfile, time


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    p = s.getsockname()[1]
    s.close()
    return p


def start_nginx(tmp, workers=1, prefix=()):
    """nginx serving a 512-byte file (/f) from a folder in tmp: (process, port)."""
    os.chmod(tmp, 0o755)  # nginx's workers read the file as another user
    www = os.path.join(tmp, 'www')
    os.makedirs(www)
    with open(os.path.join(www, 'f'), 'wb') as f:
        f.write(os.urandom(512))
    web = free_port()
    with open(os.path.join(tmp, 'nginx.conf'), 'w') as f:
        f.write(f'worker_processes {workers}; daemon off; pid {tmp}/nginx.pid; error_log {tmp}/err.log;\n'
                f'events {{ worker_connections 8192; }}\n'
                f'http {{ access_log off; server {{ listen 127.0.0.1:{web} backlog=4096; root {www}; }} }}\n')
    return subprocess.Popen([*prefix, 'nginx', '-c', f'{tmp}/nginx.conf', '-p', tmp]), web


def core_call(core, i, method, payload):
    """One request to a core over --stdio; exits on a refusal."""
    core.stdin.write(json.dumps({'id': i, 'method': method, 'payload': payload}) + '\n')
    core.stdin.flush()
    reply = json.loads(core.stdout.readline())
    if not reply.get('ok'):
        sys.exit(f'{method}: {reply}')


def cpu_seconds(pid):
    """User + system CPU time of a process so far."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def stop_all(procs):
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait()


async def one(port, target):
    r, w = await asyncio.open_connection('127.0.0.1', port)
    w.write(b'\x05\x01\x00')
    await w.drain()
    await r.readexactly(2)
    w.write(b'\x05\x01\x00\x01' + bytes([127, 0, 0, 1]) + struct.pack('>H', target))
    await w.drain()
    await r.readexactly(10)
    w.write(b'GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
    await w.drain()
    n = 0
    while True:
        d = await r.read(65536)
        if not d:
            break
        n += len(d)
    w.close()
    return n


async def load(port, target, total, clients=64):
    async def worker(k):
        for _ in range(k):
            await one(port, target)
    await asyncio.gather(*[worker(total // clients) for _ in range(clients)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--core', default='build/release/bin/zarvo-dezoravu')
    ap.add_argument('-n', type=int, default=6400)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix='connsys-')
    nginx, web = start_nginx(tmp)
    env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, '.config'))
    core = subprocess.Popen([a.core, '--stdio'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    mixed = free_port()

    def call(i, method, payload):
        core_call(core, i, method, payload)

    try:
        # The DNS listener off: its default port may be another run's.
        call(1, 'settings.set', {'patch': {'ports': {'mixed': mixed}, 'dns': {'listen': '127.0.0.1:0'}}})
        call(2, 'core.start', {'config': 'rules: ["MATCH,DIRECT"]'})
        asyncio.run(load(mixed, web, 640))
        out = os.path.join(tmp, 'strace.txt')
        st = subprocess.Popen(['strace', '-c', '-f', '-p', str(core.pid), '-o', out], stderr=subprocess.DEVNULL)
        time.sleep(1)
        t = time.time()
        asyncio.run(load(mixed, web, a.n))
        took = time.time() - t
        st.send_signal(signal.SIGINT)
        st.wait()
        rows = []
        for line in open(out):
            m = re.match(r'\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d+\s+)?(\w+)$', line)
            if m and m.group(3) != 'total':
                rows.append((int(m.group(1)), m.group(3)))
        total = sum(c for c, _ in rows)
        print(f'{a.n} connections in {took:.1f} s under strace; {total / a.n:.1f} system calls per connection')
        for c, name in sorted(rows, reverse=True):
            if c / a.n >= 0.05:
                print(f'  {name:16s} {c / a.n:5.1f}')
    finally:
        core.terminate()
        nginx.terminate()
        core.wait()
        nginx.wait()


if __name__ == '__main__':
    main()
