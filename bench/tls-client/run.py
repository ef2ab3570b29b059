#!/usr/bin/env python3
"""What our TLS clients cost the peer's server, beside the server's own client.

Two servers from Debian: v2ray's VLESS inbound over TLS and trojan's server.
Each is measured with its own client and with our core ("vless" / "trojan"
node behind its SOCKS port; a second build with --core-before), in
interleaved rounds: a download of --mib MiB from nginx (curl through the
client's SOCKS port) and an upload of as much to a sink that reads and drops
(a SOCKS5 client that sends it and half-closes). Per run: MiB/s, the server's
CPU time per GiB (user and system from /proc), and what its socket towards
the client saw, from `ss -tin` sampled during the transfer: the average data
segment it sent (download) or received (upload) and the pure ACKs it got or
sent. With --pin, nginx and the sink run on --web-cpu, the server on
--server-cpu, the client on --client-cpu, curl and the uploader on
--load-cpu.

  bench/tls-client/run.py [--core build/bench/bin/zarvo-dezoravu] [--core-before OLD]
      [--mib 1024] [--rounds 2] [--servers v2ray,trojan] [--ways down,up] [--fingerprint chrome] [--pin]
"""
import argparse, json, os, re, shutil, socket, statistics, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'inbound'))
from conn_syscalls import free_port  # noqa: E402

UUID = 'b831381d-6324-4d53-ad4f-8cda48b30811'
PW = 'zarvo-bench'


def wait_port(port, proc=None, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            sys.exit(f'process for port {port} ended')
        try:
            socket.create_connection(('127.0.0.1', port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f'port {port} never opened')


def cpu(pid):
    """(user, system) CPU seconds of a process so far."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    hz = os.sysconf('SC_CLK_TCK')
    return int(fields[11]) / hz, int(fields[12]) / hz


PIN = []  # ['taskset', '-c'] with --pin


def on(c, *cmd):
    """cmd on CPU c when pinning, else as it is."""
    return [*PIN, str(c), *cmd] if PIN else list(cmd)


def pinned(c, *cmd, **kw):
    return subprocess.Popen(on(c, *cmd), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


class SocketWatch:
    """Samples `ss -tin` for the established sockets of a local port; keeps
    the last counters seen per peer."""
    KEYS = ('bytes_acked', 'bytes_received', 'segs_out', 'segs_in', 'data_segs_out', 'data_segs_in')

    def __init__(self, port):
        self.port, self.last, self.stop = port, {}, False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            out = subprocess.run(['ss', '-tinH', 'state', 'established', f'( sport = :{self.port} )'],
                                 capture_output=True, text=True).stdout
            peer = None
            for line in out.splitlines():
                m = re.search(r'\s(\S+:\d+)\s*$', line) if not line.startswith(('\t', ' ')) else None
                if m:
                    peer = m.group(1)
                    continue
                if peer:
                    vals = {k: int(v) for k, v in re.findall(r'\b(' + '|'.join(self.KEYS) + r'):(\d+)', line)}
                    if vals:
                        self.last[peer] = vals
            time.sleep(0.1)

    def finish(self):
        self.stop = True
        self.t.join()
        if not self.last:
            return {k: 0 for k in self.KEYS}
        return max(self.last.values(), key=lambda v: v.get('bytes_acked', 0) + v.get('bytes_received', 0))


SINK = r'''
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
def drain(c):
    b = bytearray(1 << 20)
    while c.recv_into(b): pass
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
'''

UPLOAD = r'''
import socket, struct, sys, time
port, sink, mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"\x05\x01\x00"); assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", sink))
r = b""
while len(r) < 10: r += s.recv(10 - len(r))
assert r[1] == 0, r
block = bytes(256 << 10)
t = time.monotonic()
for _ in range(mib * 4): s.sendall(block)
s.shutdown(socket.SHUT_WR)
while s.recv(65536): pass
print(mib / (time.monotonic() - t))
'''


class Bench:
    def __init__(self, a):
        self.a, self.procs = a, []
        self.tmp = tempfile.mkdtemp(prefix='tlsclient-')
        os.chmod(self.tmp, 0o755)
        www = os.path.join(self.tmp, 'www')
        os.makedirs(www)
        with open(os.path.join(www, 'big'), 'wb') as f:
            f.truncate(a.mib << 20)
        self.web = free_port()
        with open(os.path.join(self.tmp, 'nginx.conf'), 'w') as f:
            f.write(f'worker_processes 1; daemon off; master_process off; pid {self.tmp}/nginx.pid;\n'
                    f'error_log {self.tmp}/nginx.err; events {{}}\n'
                    f'http {{ access_log off; sendfile on; server {{ listen 127.0.0.1:{self.web}; root {www}; }} }}\n')
        self.start(a.web_cpu, 'nginx', '-c', f'{self.tmp}/nginx.conf', '-p', self.tmp)
        wait_port(self.web)
        self.sink = free_port()
        self.start(a.web_cpu, sys.executable, '-c', SINK, str(self.sink))
        wait_port(self.sink)
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                        '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost',
                        '-keyout', f'{self.tmp}/key.pem', '-out', f'{self.tmp}/cert.pem'], check=True,
                       capture_output=True)

    def start(self, c, *cmd, **kw):
        p = pinned(c, *cmd, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        p.terminate()
        p.wait()
        self.procs.remove(p)

    def close(self):
        for p in list(self.procs):
            self.stop(p)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def config(self, name, obj):
        path = os.path.join(self.tmp, name)
        with open(path, 'w') as f:
            json.dump(obj, f)
        return path

    # --- servers and their own clients -----------------------------------
    def server(self, kind):
        port = free_port()
        if kind == 'v2ray':
            cfg = {'log': {'loglevel': 'warning'}, 'inbounds': [{
                'listen': '127.0.0.1', 'port': port, 'protocol': 'vless',
                'settings': {'clients': [{'id': UUID}], 'decryption': 'none'},
                'streamSettings': {'network': 'tcp', 'security': 'tls', 'tlsSettings': {'certificates': [
                    {'certificateFile': f'{self.tmp}/cert.pem', 'keyFile': f'{self.tmp}/key.pem'}]}}}],
                'outbounds': [{'protocol': 'freedom'}]}
            p = self.start(self.a.server_cpu, 'v2ray', '-config', self.config('v2s.json', cfg))
        else:
            cfg = {'run_type': 'server', 'local_addr': '127.0.0.1', 'local_port': port, 'remote_addr': '127.0.0.1',
                   'remote_port': self.web, 'password': [PW], 'log_level': 3,
                   'ssl': {'cert': f'{self.tmp}/cert.pem', 'key': f'{self.tmp}/key.pem', 'alpn': ['http/1.1']}}
            p = self.start(self.a.server_cpu, 'trojan', '-c', self.config('tjs.json', cfg))
        wait_port(port, p)
        return p, port

    def their_client(self, kind, sport):
        port = free_port()
        if kind == 'v2ray':
            cfg = {'log': {'loglevel': 'warning'},
                   'inbounds': [{'listen': '127.0.0.1', 'port': port, 'protocol': 'socks'}],
                   'outbounds': [{'protocol': 'vless', 'settings': {'vnext': [{
                       'address': '127.0.0.1', 'port': sport, 'users': [{'id': UUID, 'encryption': 'none'}]}]},
                       'streamSettings': {'network': 'tcp', 'security': 'tls',
                                          'tlsSettings': {'serverName': 'localhost', 'allowInsecure': True}}}]}
            p = self.start(self.a.client_cpu, 'v2ray', '-config', self.config('v2c.json', cfg))
        else:
            cfg = {'run_type': 'client', 'local_addr': '127.0.0.1', 'local_port': port, 'remote_addr': '127.0.0.1',
                   'remote_port': sport, 'password': [PW], 'log_level': 3,
                   'ssl': {'verify': False, 'sni': 'localhost'}}
            p = self.start(self.a.client_cpu, 'trojan', '-c', self.config('tjc.json', cfg))
        wait_port(port, p)
        return p, port

    def our_client(self, binary, kind, sport, home, extra=''):
        os.makedirs(home, exist_ok=True)
        port = free_port()
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
        p = subprocess.Popen(on(self.a.client_cpu, binary, '--stdio'), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.procs.append(p)
        if kind == 'v2ray':
            node = (f'{{name: S, type: vless, server: 127.0.0.1, port: {sport}, uuid: {UUID}, tls: true, '
                    f'servername: localhost, skip-cert-verify: true{extra}}}')
        else:
            node = (f'{{name: S, type: trojan, server: 127.0.0.1, port: {sport}, password: {PW}, sni: localhost, '
                    f'skip-cert-verify: true{extra}}}')
        for i, (method, payload) in enumerate([
                ('settings.set', {'patch': {'ports': {'mixed': 0, 'socks': port}, 'dns': {'listen': '127.0.0.1:0'}}}),
                ('core.start', {'config': f'proxies: [{node}]\nrules: ["MATCH,S"]'})]):
            p.stdin.write(json.dumps({'id': i + 1, 'method': method, 'payload': payload}) + '\n')
            p.stdin.flush()
            reply = json.loads(p.stdout.readline())
            if not reply.get('ok'):
                sys.exit(f'{method}: {reply}')
        wait_port(port, p)
        return p, port

    # --- one transfer -------------------------------------------------------
    def transfer(self, way, server, sport, client, cport):
        watch = SocketWatch(sport)
        s0, c0 = cpu(server.pid), cpu(client.pid)
        if way == 'down':
            out = subprocess.run(on(self.a.load_cpu, 'curl', '-s', '-o', '/dev/null', '-w',
                                    '%{speed_download} %{size_download}', '-x', f'socks5h://127.0.0.1:{cport}',
                                    f'http://127.0.0.1:{self.web}/big'), capture_output=True, text=True).stdout.split()
            if int(out[1]) != self.a.mib << 20:
                sys.exit(f'short download: {out}')
            speed = float(out[0]) / (1 << 20)
        else:
            out = subprocess.run(on(self.a.load_cpu, sys.executable, '-c', UPLOAD, str(cport), str(self.sink),
                                    str(self.a.mib)), capture_output=True, text=True, check=True)
            speed = float(out.stdout)
        s1, c1 = cpu(server.pid), cpu(client.pid)
        ss = watch.finish()
        gib = self.a.mib / 1024
        if way == 'down':
            seg = ss['bytes_acked'] / max(ss['data_segs_out'], 1)
            acks = ss['segs_in'] - ss['data_segs_in']
        else:
            seg = ss['bytes_received'] / max(ss['data_segs_in'], 1)
            acks = ss['segs_out'] - ss['data_segs_out']
        return {'speed': speed, 'su': (s1[0] - s0[0]) / gib, 'ss': (s1[1] - s0[1]) / gib,
                'client': (c1[0] + c1[1] - c0[0] - c0[1]) / gib, 'seg': seg / 1024, 'acks': acks}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--core', default='build/bench/bin/zarvo-dezoravu')
    ap.add_argument('--core-before', default='')
    ap.add_argument('--mib', type=int, default=1024)
    ap.add_argument('--rounds', type=int, default=2)
    ap.add_argument('--servers', default='v2ray,trojan')
    ap.add_argument('--ways', default='down,up')
    ap.add_argument('--fingerprint', default='', help='also run our nodes with this client-fingerprint')
    ap.add_argument('--web-cpu', type=int, default=1)
    ap.add_argument('--server-cpu', type=int, default=2)
    ap.add_argument('--client-cpu', type=int, default=3)
    ap.add_argument('--load-cpu', type=int, default=4)
    ap.add_argument('--pin', action='store_true', help='pin each process to its CPU (taskset)')
    a = ap.parse_args()
    if a.pin:
        PIN.extend(['taskset', '-c'])
    clients = [('theirs', None, ''), ('ours', os.path.realpath(a.core), '')]
    if a.core_before:
        clients.append(('before', os.path.realpath(a.core_before), ''))
    if a.fingerprint:
        # The same node with a browser ClientHello runs on our own TLS engine.
        fp = f', client-fingerprint: {a.fingerprint}'
        clients.append(('ours-fp', os.path.realpath(a.core), fp))
        if a.core_before:
            clients.append(('before-fp', os.path.realpath(a.core_before), fp))
    b = Bench(a)
    print(f'load average {open("/proc/loadavg").read().split()[0]}, {a.mib} MiB', flush=True)
    rows = {}
    try:
        for kind in a.servers.split(','):
            server, sport = b.server(kind)
            for r in range(a.rounds):
                order = clients if r % 2 == 0 else clients[::-1]
                for who, binary, extra in order:
                    if binary:
                        home = os.path.join(b.tmp, f'{who}-{kind}-{r}')
                        client, cport = b.our_client(binary, kind, sport, home, extra)
                    else:
                        client, cport = b.their_client(kind, sport)
                    for way in a.ways.split(','):
                        m = b.transfer(way, server, sport, client, cport)
                        rows.setdefault((kind, way, who), []).append(m)
                        print(f'{kind:6s} {way:4s} round {r + 1} {who:6s} {m["speed"]:7.1f} MiB/s  server '
                              f'{m["su"]:.2f}+{m["ss"]:.2f} CPU-s/GiB (user+sys)  client {m["client"]:.2f}  '
                              f'segment {m["seg"]:5.1f} KiB  acks {m["acks"]}  '
                              f'load {open("/proc/loadavg").read().split()[0]}', flush=True)
                    b.stop(client)
            b.stop(server)
        print('medians, ours (and before) against theirs:')
        for kind in a.servers.split(','):
            for way in a.ways.split(','):
                med = {}
                for who, _, _ in clients:
                    v = rows[(kind, way, who)]
                    med[who] = {k: statistics.median(m[k] for m in v) for k in v[0]}
                t = med['theirs']
                for who in [w for w, _, _ in clients if w != 'theirs']:
                    o = med[who]
                    print(f'  {kind:6s} {way:4s} {who:6s} speed {o["speed"] / t["speed"]:.2f}x  server CPU/GiB '
                          f'{(o["su"] + o["ss"]) / (t["su"] + t["ss"]):.2f}x  segment {o["seg"] / t["seg"]:.2f}x  '
                          f'acks {o["acks"] / max(t["acks"], 1):.2f}x  client CPU/GiB {o["client"] / t["client"]:.2f}x')
    finally:
        b.close()


if __name__ == '__main__':
    main()
