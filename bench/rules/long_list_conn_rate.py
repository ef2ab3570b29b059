#!/usr/bin/env python3
"""New proxied connections per second with 100,000 DOMAIN-SUFFIX rules
against the same core with MATCH alone, in one run.

Starts nginx (a 512-byte file) and two cores from the same program (--stdio,
each its SOCKS port on a free port): one with `MATCH,DIRECT` only, one with
100,000 `DOMAIN-SUFFIX,sN.example.net,DIRECT` rules before it. Both profiles
map the two target names to 127.0.0.1 in `hosts`: www.s99999.example.net
(only the last suffix rule matches it) and www.elsewhere.example.org (falls
to MATCH). The load (bench/inbound's conn_load: 64 client threads, each doing
connect + SOCKS5 with the name + 512-byte GET + close) runs pinned to other
CPUs than the cores. Rounds interleave the cores and names (the order flips
every round); each measure gives connections/s and the core's CPU time per
connection (user + system, from /proc). First a third core, its suffix
rules sending to REJECT, shows the walk reaches the names where it should:
the late name is refused, the other one passes.

  bench/rules/long_list_conn_rate.py [--core build/bench/bin/zarvo-dezoravu]
      [--load build/bench/bin/conn_load] [--rounds 3] [--seconds 5]
      [--proxy-cpus 0-3] [--load-cpus 4-11] [--kinds socks,http]
"""
import argparse, os, statistics, subprocess, sys, tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'inbound'))
from conn_rate import load, loadavg, wait_port  # noqa: E402
from conn_syscalls import core_call as call, cpu_seconds, free_port, start_nginx, stop_all  # noqa: E402

RULES = 100000
NAMES = {'late': f'www.s{RULES - 1}.example.net', 'match': 'www.elsewhere.example.org'}


def profile(rules, target='DIRECT'):
    hosts = ''.join(f'  {name}: 127.0.0.1\n' for name in NAMES.values())
    lines = ''.join(f'  - DOMAIN-SUFFIX,s{i}.example.net,{target}\n' for i in range(rules))
    return f'hosts:\n{hosts}rules:\n{lines}  - MATCH,DIRECT\n'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--core', default='build/bench/bin/zarvo-dezoravu')
    ap.add_argument('--load', default='build/bench/bin/conn_load')
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--seconds', type=float, default=5)
    ap.add_argument('--proxy-cpus', default='0-3')
    ap.add_argument('--load-cpus', default='4-11')
    ap.add_argument('--kinds', default='socks')
    a = ap.parse_args()
    kinds = a.kinds.split(',')
    tmp = tempfile.mkdtemp(prefix='longlist-connrate-')
    nginx, web = start_nginx(tmp, 2, ['taskset', '-c', a.load_cpus])
    procs = [nginx]
    cores, pids = {}, {}
    sizes = {'one': 0, 'long': RULES}
    ports = {(w, k): free_port() for w in [*sizes, 'check'] for k in ('socks', 'http')}
    try:
        for who in [*sizes, 'check']:
            home = os.path.join(tmp, who)
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'))
            cores[who] = subprocess.Popen(['taskset', '-c', a.proxy_cpus, a.core, '--stdio'], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, env=env, text=True)
            procs.append(cores[who])
            pids[who] = cores[who].pid
            call(cores[who], 1, 'settings.set', {'patch': {'ports': {'mixed': 0, 'socks': ports[(who, 'socks')],
                                                                     'http': ports[(who, 'http')]},
                                                           'dns': {'listen': '127.0.0.1:0'}}})
            call(cores[who], 2, 'core.start',
                 {'config': profile(RULES, 'REJECT') if who == 'check' else profile(sizes[who])})
        for p in ports.values():
            wait_port(p)
        wait_port(web)

        def measure(who, kind, name, seconds):
            return load(a, kind, ports[(who, kind)], web, seconds, extra=['127.0.0.2', NAMES[name]])

        for name, want in (('late', False), ('match', True)):
            m = measure('check', 'socks', name, 1)
            if (m['connections'] > 0) != want:
                sys.exit(f'check: {name} gave {m["connections"]:.0f} connections, {m["failures"]:.0f} failures')
        cores['check'].terminate()
        cores['check'].wait()
        for who in sizes:  # warm-up, and every name reaches the server
            for kind in kinds:
                for name in NAMES:
                    m = measure(who, kind, name, 1)
                    if m['connections'] == 0:
                        sys.exit(f'{who} {kind} {name}: no connection succeeded ({m["failures"]:.0f} failed)')
        results = {}
        for r in range(a.rounds):
            order = [(w, k, n) for k in kinds for n in NAMES for w in sizes]
            if r % 2:
                order.reverse()
            for who, kind, name in order:
                c0 = cpu_seconds(pids[who])
                m = measure(who, kind, name, a.seconds)
                cpu = cpu_seconds(pids[who]) - c0
                n = max(m['connections'], 1)
                results.setdefault((who, kind, name), []).append((m['rate'], cpu / n * 1e6))
                print(f'round {r + 1} {who:4s} {kind:5s} {name:5s} {m["rate"]:8.0f} conn/s'
                      f'  {cpu / n * 1e6:6.1f} us CPU/conn  failures {m["failures"]:.0f}  load {loadavg()}',
                      flush=True)
        print('\nmedians (range)')
        for kind in kinds:
            for name in NAMES:
                for who in sizes:
                    rows = results[(who, kind, name)]
                    rates, cpus = [x[0] for x in rows], [x[1] for x in rows]
                    print(f'  {who:4s} {kind:5s} {name:5s} {statistics.median(rates):8.0f} conn/s '
                          f'({min(rates):.0f}-{max(rates):.0f})  {statistics.median(cpus):6.1f} us CPU/conn '
                          f'({min(cpus):.1f}-{max(cpus):.1f})')
                o, l = results[('one', kind, name)], results[('long', kind, name)]
                print(f'  {kind} {name}: long/one rate {statistics.median([y[0] / x[0] for x, y in zip(o, l)]):.2f}x, '
                      f'CPU per connection {statistics.median([y[1] / x[1] for x, y in zip(o, l)]):.2f}x '
                      f'(medians of rounds)')
    finally:
        stop_all(procs)


if __name__ == '__main__':
    main()
