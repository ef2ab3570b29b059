#!/usr/bin/env python3
"""Memory given back after a burst: a server host and a client core.

servers: bench/executor's driver hosts the nine protocol servers that hold
clients before they authenticate (Shadowsocks AEAD and 2022, VMess, VLESS,
Trojan and AnyTLS behind TLS, Snell v4, mieru, Sudoku; every flow DIRECT).
Each round opens N silent connections to every server, waits until the host
has accepted them all, then closes them and waits until the host has closed
its ends. Printed per round: the host's RSS idle, with every connection
held, its peak so far (VmHWM), and after (once the descriptors are back,
then again after --settle seconds). --each first measures every server
alone: its RSS per held connection, and what stays after the close.

soak: a core over --stdio with its mixed port (MATCH,DIRECT) and nginx
serving 512 bytes; conn_load's clients open short SOCKS5 flows (connect,
handshake, GET, close) for --seconds, then the core idles. Printed per round:
RSS before, at the end of the load, and after --settle seconds idle.

  bench/inbound/mem_back.py servers [--driver build/bench/bin/executor_driver] [--conns 2000]
      [--rounds 3] [--settle 5] [--each]
  bench/inbound/mem_back.py soak [--core build/bench/bin/zarvo-dezoravu]
      [--load build/bench/bin/conn_load] [--clients 64] [--seconds 20] [--rounds 3] [--settle 5]

Silent clients are held until the authentication deadline, so the entries
raise it (600 s) and the bound on held clients (above --conns) for the run.
"""
import argparse, os, resource, socket, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conn_syscalls import core_call, free_port, start_nginx, stop_all  # noqa: E402

UUID = 'b831381d-6324-4d53-ad4f-8cda48b30811'


def status_kib(pid, key):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    raise KeyError(key)


def fds(pid):
    return len(os.listdir(f'/proc/{pid}/fd'))


def wait_for(proc, pred, what, limit=120.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end or proc.poll() is not None:
            sys.exit(f'gave up waiting for {what}')
        time.sleep(0.05)


def settled_rss(pid, step=0.25):
    """RSS once two readings a step apart agree within 64 KiB (the host's
    coroutines are still starting on what it accepted)."""
    last = status_kib(pid, 'VmRSS')
    for _ in range(400):
        time.sleep(step)
        now = status_kib(pid, 'VmRSS')
        if abs(now - last) <= 64:
            return now
        last = now
    return last


def mib(kib):
    return f'{kib / 1024:.1f} MB'


def anon(pid):
    """The part of RSS that is the process's own memory (not its mapped
    program and library files, which grow as new code runs)."""
    return mib(status_kib(pid, 'RssAnon'))


def servers_config(home, conns):
    """The nine entries, each on a free port: (config text, [(name, port)])."""
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost',
                    '-keyout', f'{home}/key.pem', '-out', f'{home}/cert.pem'], check=True, capture_output=True)
    tls = f'certificate: {home}/cert.pem, private-key: {home}/key.pem'
    entries = [
        ('shadowsocks', 'type: shadowsocks, cipher: aes-128-gcm, password: pw, udp: false'),
        ('shadowsocks-2022',
         'type: shadowsocks, cipher: 2022-blake3-aes-128-gcm, password: AAECAwQFBgcICQoLDA0ODw==, udp: false'),
        ('vmess', f'type: vmess, users: [{{username: u, uuid: {UUID}, alterId: 0}}]'),
        ('vless', f'type: vless, users: [{{uuid: {UUID}}}], {tls}'),
        ('trojan', f'type: trojan, users: [{{username: u, password: pw}}], {tls}'),
        ('snell', 'type: snell, psk: pw, version: 4'),
        ('anytls', f'type: anytls, users: {{u: pw}}, {tls}'),
        ('mieru', 'type: mieru, transport: TCP, users: {alice: secret}'),
        ('sudoku', 'type: sudoku, key: k'),
    ]
    ports, lines = [], ['mode: rule', 'log-level: error', 'listeners:']
    for name, entry in entries:
        p = free_port()
        ports.append((name, p))
        lines.append(f'  - {{name: {name}-in, listen: 127.0.0.1, port: {p}, {entry}, '
                     f'auth-timeout: 600s, max-unauthenticated: {conns + 100}}}')
    lines += ['rules:', '  - MATCH,DIRECT']
    return '\n'.join(lines) + '\n', ports


def open_silent(port, n):
    out = []
    for _ in range(n):
        s = socket.create_connection(('127.0.0.1', port))
        out.append(s)
    return out


def run_servers(a):
    tmp = tempfile.mkdtemp()
    home = os.path.join(tmp, 'home')
    os.makedirs(home)
    text, ports = servers_config(home, a.conns)
    with open(os.path.join(tmp, 'config.yaml'), 'w') as f:
        f.write(text)
    host = subprocess.Popen([a.driver, os.path.join(tmp, 'config.yaml'), home], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    print(host.stdout.readline().strip())
    for name, p in ports:
        wait_for(host, lambda: connectable(p), f'{name} on port {p}')
    idle = settled_rss(host.pid)
    fd0 = fds(host.pid)  # the readiness probes' ends closed by now
    print(f'idle {mib(idle)} ({anon(host.pid)} anonymous), {fd0} descriptors, '
          f'load average {os.getloadavg()[0]:.1f}')

    def burst(targets, n):
        before = settled_rss(host.pid)
        held = [s for _, p in targets for s in open_silent(p, n)]
        wait_for(host, lambda: fds(host.pid) >= fd0 + len(held) - 16, 'the accepts')
        peak = settled_rss(host.pid)
        for s in held:
            s.close()
        wait_for(host, lambda: fds(host.pid) <= fd0 + 16, 'the closes')
        t = time.monotonic()
        at_close = status_kib(host.pid, 'VmRSS')
        time.sleep(max(0.0, a.settle - (time.monotonic() - t)))
        return before, peak, at_close, settled_rss(host.pid)

    if a.each:
        for name, p in ports:
            before, peak, at_close, after = burst([(name, p)], a.conns)
            print(f'{name:17} {(peak - before) / a.conns:5.1f} KiB per held connection, '
                  f'{mib(after - before)} stays ({mib(at_close - before)} as the last closes)')
    for r in range(a.rounds):
        before, peak, at_close, after = burst(ports, a.conns)
        print(f'round {r + 1}: {len(ports)} x {a.conns}: before {mib(before)}, held {mib(peak)}, '
              f'VmHWM {mib(status_kib(host.pid, "VmHWM"))}, at the last close {mib(at_close)}, '
              f'after {a.settle:g} s {mib(after)} ({anon(host.pid)} of it anonymous)')
    host.terminate()
    host.wait()
    print(f'load average {os.getloadavg()[0]:.1f}')


def connectable(port):
    try:
        socket.create_connection(('127.0.0.1', port), 1).close()
        return True
    except OSError:
        return False


def run_soak(a):
    tmp = tempfile.mkdtemp()
    nginx, web = start_nginx(tmp, workers=2)
    home = os.path.join(tmp, 'home')
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'),
               XDG_RUNTIME_DIR=os.path.join(tmp, 'run'))
    os.makedirs(env['XDG_RUNTIME_DIR'], mode=0o700)
    core = subprocess.Popen([a.core, '--stdio'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    port = free_port()
    core_call(core, 1, 'settings.set', {'patch': {'ports': {'mixed': port}, 'dns': {'listen': '127.0.0.1:0'}}})
    core_call(core, 2, 'core.start', {'config': 'rules: ["MATCH,DIRECT"]'})
    wait_for(core, lambda: connectable(port), 'the mixed port')
    wait_for(nginx, lambda: connectable(web), 'nginx')
    idle = settled_rss(core.pid)
    print(f'idle {mib(idle)} ({anon(core.pid)} anonymous), load average {os.getloadavg()[0]:.1f}')
    for r in range(a.rounds):
        before = settled_rss(core.pid)
        out = subprocess.run([a.load, 'socks', str(port), str(web), str(a.clients), str(a.seconds)],
                             capture_output=True, text=True, check=True).stdout.strip()
        loaded = status_kib(core.pid, 'VmRSS')
        time.sleep(a.settle)
        after = settled_rss(core.pid)
        print(f'round {r + 1}: {out}; before {mib(before)}, at the end {mib(loaded)}, '
              f'VmHWM {mib(status_kib(core.pid, "VmHWM"))}, after {a.settle:g} s {mib(after)} '
              f'({anon(core.pid)} anonymous)')
    stop_all([core, nginx])
    print(f'load average {os.getloadavg()[0]:.1f}')


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest='what', required=True)
    s = sub.add_parser('servers')
    s.add_argument('--driver', default='build/bench/bin/executor_driver')
    s.add_argument('--conns', type=int, default=2000)
    s.add_argument('--rounds', type=int, default=3)
    s.add_argument('--settle', type=float, default=15)
    s.add_argument('--each', action='store_true')
    k = sub.add_parser('soak')
    k.add_argument('--core', default='build/bench/bin/zarvo-dezoravu')
    k.add_argument('--load', default='build/bench/bin/conn_load')
    k.add_argument('--clients', type=int, default=64)
    k.add_argument('--seconds', type=int, default=20)
    k.add_argument('--rounds', type=int, default=3)
    k.add_argument('--settle', type=float, default=15)
    a = ap.parse_args()
    # Both ends of 9 x N connections: the client's here, the host's inherited.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    run_servers(a) if a.what == 'servers' else run_soak(a)


if __name__ == '__main__':
    main()
