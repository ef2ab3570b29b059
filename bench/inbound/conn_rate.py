#!/usr/bin/env python3
"""New proxied connections per second, ours against v2ray, in one run.

Starts nginx (a 512-byte file), the core (--stdio, a MATCH,DIRECT profile,
its SOCKS and HTTP ports on free ports) and v2ray (a SOCKS and an HTTP
inbound, a freedom outbound), each proxy pinned to the same CPUs, the load
(conn_load, 64 client threads each doing connect + handshake + 512-byte GET
+ close) and nginx pinned to others. Rounds interleave the proxies and
kinds (the order flips every round); each measure gives connections/s and
the proxy's CPU time per connection (user + system, from /proc). Then the
system calls per connection of each proxy, counted with strace -c -f
during a shorter load.

  bench/inbound/conn_rate.py [--core build/bench/bin/zarvo-dezoravu]
      [--load build/bench/bin/conn_load] [--core-before OLD_BINARY] [--rounds 3] [--seconds 5]
      [--proxy-cpus 0-3] [--load-cpus 4-11] [--kinds socks,http]
"""
import argparse, json, os, re, signal, socket, statistics, subprocess, sys, tempfile, time


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conn_syscalls import core_call as call, cpu_seconds, free_port, start_nginx, stop_all  # noqa: E402


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f'port {port} never opened')


def load(a, kind, port, target, seconds, clients=64, extra=()):
    """conn_load's figures; extra: its further arguments (source, host name)."""
    out = subprocess.run(['taskset', '-c', a.load_cpus, a.load, kind, str(port), str(target), str(clients),
                          str(seconds), *extra], capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in re.findall(r'(\w+)=([\d.]+)', out)}


def loadavg():
    return open('/proc/loadavg').read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--core', default='build/bench/bin/zarvo-dezoravu')
    # An earlier build of the core, measured in the same rounds.
    ap.add_argument('--core-before', default='')
    ap.add_argument('--load', default='build/bench/bin/conn_load')
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--seconds', type=float, default=5)
    ap.add_argument('--strace-seconds', type=float, default=4)
    ap.add_argument('--proxy-cpus', default='0-3')
    ap.add_argument('--load-cpus', default='4-11')
    ap.add_argument('--kinds', default='socks,http')
    a = ap.parse_args()
    kinds = a.kinds.split(',')
    tmp = tempfile.mkdtemp(prefix='connrate-')
    nginx, web = start_nginx(tmp, 2, ['taskset', '-c', a.load_cpus])
    procs = [nginx]
    who_all = ['ours'] + (['before'] if a.core_before else []) + ['v2ray']
    ports = {(w, k): free_port() for w in who_all for k in ('socks', 'http')}
    with open(os.path.join(tmp, 'v2ray.json'), 'w') as f:
        # No linger after one side ends: by default v2ray holds a connection
        # for a second after the server's end until the client's side ends.
        json.dump({'log': {'loglevel': 'none'},
                   'policy': {'levels': {'0': {'uplinkOnly': 0, 'downlinkOnly': 0}}},
                   'inbounds': [{'listen': '127.0.0.1', 'port': ports[('v2ray', 'socks')], 'protocol': 'socks',
                                 'settings': {'auth': 'noauth', 'udp': False}},
                                {'listen': '127.0.0.1', 'port': ports[('v2ray', 'http')], 'protocol': 'http'}],
                   'outbounds': [{'protocol': 'freedom'}]}, f)
    v2ray = subprocess.Popen(['taskset', '-c', a.proxy_cpus, 'v2ray', '-config', f'{tmp}/v2ray.json'],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(v2ray)
    pids = {'v2ray': v2ray.pid}
    cores = {}
    for who, binary in (('ours', a.core), ('before', a.core_before)):
        if not binary:
            continue
        home = os.path.join(tmp, who)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
        cores[who] = subprocess.Popen(['taskset', '-c', a.proxy_cpus, binary, '--stdio'], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, env=env, text=True)
        procs.append(cores[who])
        pids[who] = cores[who].pid

    try:
        for who, core in cores.items():
            # The mixed port and DNS listener off: two cores (and other runs)
            # would share their default ports.
            call(core, 1, 'settings.set', {'patch': {'ports': {'mixed': 0, 'socks': ports[(who, 'socks')],
                                                               'http': ports[(who, 'http')]},
                                                     'dns': {'listen': '127.0.0.1:0'}}})
            call(core, 2, 'core.start', {'config': 'rules: ["MATCH,DIRECT"]'})
        for p in ports.values():
            wait_port(p)
        wait_port(web)
        for (who, kind), port in ports.items():  # warm-up
            load(a, kind, port, web, 1)
        results = {}
        for r in range(a.rounds):
            order = [(w, k) for k in kinds for w in who_all]
            if r % 2:
                order.reverse()
            for who, kind in order:
                c0 = cpu_seconds(pids[who])
                m = load(a, kind, ports[(who, kind)], web, a.seconds)
                cpu = cpu_seconds(pids[who]) - c0
                if m['connections'] == 0:
                    sys.exit(f'{who} {kind}: no connection succeeded ({m["failures"]:.0f} failed)')
                n = m['connections']
                results.setdefault((who, kind), []).append((m['rate'], cpu / n * 1e6, m['failures'], loadavg()))
                print(f'round {r + 1} {who:5s} {kind:5s} {m["rate"]:8.0f} conn/s  {cpu / n * 1e6:6.1f} us CPU/conn'
                      f'  failures {m["failures"]:.0f}  load {loadavg()}', flush=True)
        print('\nmedians (range)')
        for kind in kinds:
            o, v = results[('ours', kind)], results[('v2ray', kind)]
            for who in who_all:
                rows = results[(who, kind)]
                rates = [x[0] for x in rows]
                cpus = [x[1] for x in rows]
                print(f'  {who:5s} {kind:5s} {statistics.median(rates):8.0f} conn/s ({min(rates):.0f}-{max(rates):.0f})'
                      f'  {statistics.median(cpus):6.1f} us CPU/conn ({min(cpus):.1f}-{max(cpus):.1f})')
            ratio = statistics.median([x[0] / y[0] for x, y in zip(o, v)])
            cratio = statistics.median([x[1] / y[1] for x, y in zip(o, v)])
            print(f'  {kind}: ours/v2ray rate {ratio:.2f}x, CPU per connection {cratio:.2f}x (medians of rounds)')
            if 'before' in who_all:
                b = results[('before', kind)]
                print(f'  {kind}: before/v2ray rate {statistics.median([x[0] / y[0] for x, y in zip(b, v)]):.2f}x, '
                      f'CPU per connection {statistics.median([x[1] / y[1] for x, y in zip(b, v)]):.2f}x')
        if a.strace_seconds > 0:
            print('\nsystem calls per connection (strace -c -f, socks)')
            for who in who_all:
                out = os.path.join(tmp, f'strace-{who}.txt')
                st = subprocess.Popen(['strace', '-c', '-f', '-p', str(pids[who]), '-o', out],
                                      stderr=subprocess.DEVNULL)
                time.sleep(1)
                m = load(a, 'socks', ports[(who, 'socks')], web, a.strace_seconds)
                time.sleep(0.5)
                st.send_signal(signal.SIGINT)
                st.wait()
                rows = []
                for line in open(out):
                    mm = re.match(r'\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d+\s+)?(\w+)$', line)
                    if mm and mm.group(3) != 'total':
                        rows.append((int(mm.group(1)), mm.group(3)))
                n = max(m['connections'], 1)
                total = sum(c for c, _ in rows)
                print(f'  {who}: {total / n:.1f} per connection ({n:.0f} connections)')
                for c, name in sorted(rows, reverse=True):
                    if c / n >= 0.05:
                        print(f'    {name:16s} {c / n:5.1f}')
    finally:
        stop_all(procs)


if __name__ == '__main__':
    main()
