#!/usr/bin/env python3
"""Bulk CPU per GB and memory per idle tunnel of the core, against an earlier build, in one run.

Starts nginx (a large sparse file, and the 512-byte one) and one core per
build (--stdio, MATCH,DIRECT, its SOCKS port), pinned to the same CPUs.
Rounds interleave the builds: 1 and 8 parallel curl downloads of the file
through the SOCKS port (the core's CPU-s/GB from /proc). Then, for each build
in a fresh core, 2,000 SOCKS5 tunnels each used for one request and left
open: the core's resident memory per tunnel. With --via ss every flow goes
through an "ss" node (aes-128-gcm) to Debian's ss-server instead of DIRECT;
--rounds 0 measures only the idle tunnels.

  bench/inbound/bulk_idle.py [--core build/bench/bin/zarvo-dezoravu] [--core-before OLD]
      [--gib 2] [--rounds 3] [--tunnels 2000] [--proxy-cpus 0-3] [--load-cpus 4-11] [--via ss]
"""
import argparse, os, socket, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conn_syscalls import core_call, cpu_seconds, free_port, start_nginx, stop_all  # noqa: E402


def rss_kib(pid):
    for line in open(f'/proc/{pid}/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
    return 0


def start_core(a, binary, home):
    port = free_port()
    profile = 'rules: ["MATCH,DIRECT"]'
    if a.via == 'ss':
        profile = (f'proxies: [{{name: S, type: ss, server: 127.0.0.1, port: {a.ss_port}, cipher: aes-128-gcm, '
                   f'password: zarvo-bench}}]\nrules: ["MATCH,S"]')
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
    core = subprocess.Popen(['taskset', '-c', a.proxy_cpus, binary, '--stdio'], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env, text=True)
    # The mixed port and DNS listener off: their default ports may be another run's.
    core_call(core, 1, 'settings.set', {'patch': {'ports': {'mixed': 0, 'socks': port},
                                                  'dns': {'listen': '127.0.0.1:0'}}})
    core_call(core, 2, 'core.start', {'config': profile})
    return core, port


def bulk(a, core, port, web, streams):
    c0 = cpu_seconds(core.pid)
    t = time.time()
    curls = [subprocess.Popen(['taskset', '-c', a.load_cpus, 'curl', '-s', '-o', '/dev/null', '-w', '%{size_download}',
                               '--socks5', f'127.0.0.1:{port}', f'http://127.0.0.1:{web}/big'],
                              stdout=subprocess.PIPE, text=True) for _ in range(streams)]
    got = sum(int(c.communicate()[0] or 0) for c in curls)
    took = time.time() - t
    if got < streams * a.gib * (1 << 30):
        sys.exit(f'short download: {got} bytes')
    return got / took / 1e9, (cpu_seconds(core.pid) - c0) / (got / 1e9)


def idle(core, port, web, n):
    time.sleep(1)
    r0 = rss_kib(core.pid)
    socks = []
    for i in range(n):
        s = socket.create_connection(('127.0.0.1', port), source_address=('127.0.0.2', 0))
        s.sendall(b'\x05\x01\x00')
        s.sendall(b'\x05\x01\x00\x01' + socket.inet_aton('127.0.0.1') + web.to_bytes(2, 'big'))
        buf = b''
        while len(buf) < 12:
            d = s.recv(12 - len(buf))
            if not d:
                sys.exit(f'tunnel {i} closed in the handshake')
            buf += d
        s.sendall(b'GET /f HTTP/1.1\r\nHost: x\r\n\r\n')
        got = b''
        while len(got) < 512 or b'\r\n\r\n' not in got:
            d = s.recv(65536)
            if not d:
                sys.exit(f'tunnel {i} closed')
            got += d
        socks.append(s)
    time.sleep(1)
    per = (rss_kib(core.pid) - r0) / n
    for s in socks:
        s.close()
    return per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--core', default='build/bench/bin/zarvo-dezoravu')
    ap.add_argument('--core-before', default='')
    ap.add_argument('--gib', type=int, default=2)
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--tunnels', type=int, default=2000)
    ap.add_argument('--proxy-cpus', default='0-3')
    ap.add_argument('--load-cpus', default='4-11')
    ap.add_argument('--via', choices=['direct', 'ss'], default='direct')
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix='bulkidle-')
    nginx, web = start_nginx(tmp, 2, ['taskset', '-c', a.load_cpus])
    with open(os.path.join(tmp, 'www', 'big'), 'wb') as f:
        f.truncate(a.gib << 30)
    builds = [('ours', a.core)] + ([('before', a.core_before)] if a.core_before else [])
    procs = [nginx]
    if a.via == 'ss':
        a.ss_port = free_port()
        procs.append(subprocess.Popen(['taskset', '-c', a.load_cpus, 'ss-server', '-s', '127.0.0.1', '-p',
                                       str(a.ss_port), '-k', 'zarvo-bench', '-m', 'aes-128-gcm'],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(100):
            try:
                socket.create_connection(('127.0.0.1', a.ss_port), 1).close()
                break
            except OSError:
                time.sleep(0.1)
    print(f'load average {open("/proc/loadavg").read().split()[0]}', flush=True)
    try:
        cores = {}
        for who, binary in builds:
            cores[who] = start_core(a, binary, os.path.join(tmp, who))
            procs.append(cores[who][0])
        results = {}
        for r in range(a.rounds):
            order = [(w, s) for s in (1, 8) for w, _ in builds]
            if r % 2:
                order.reverse()
            for who, streams in order:
                core, port = cores[who]
                gbs, cpu = bulk(a, core, port, web, streams)
                results.setdefault((who, streams), []).append(cpu)
                print(f'round {r + 1} {who:6s} {streams} stream(s) {gbs:5.2f} GB/s {cpu:5.3f} CPU-s/GB'
                      f'  load {open("/proc/loadavg").read().split()[0]}', flush=True)
        for (who, streams), v in sorted(results.items()):
            print(f'  {who:6s} {streams} stream(s): {statistics.median(v):.3f} CPU-s/GB ({min(v):.3f}-{max(v):.3f})')
        for who, binary in builds:
            core, port = start_core(a, binary, os.path.join(tmp, who + '-idle'))
            procs.append(core)
            print(f'  {who:6s} idle SOCKS5 tunnels ({a.via}): {idle(core, port, web, a.tunnels):.1f} KiB each '
                  f'at {a.tunnels}', flush=True)
    finally:
        stop_all(procs)


if __name__ == '__main__':
    main()
