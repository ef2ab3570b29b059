#!/usr/bin/env python3
"""Resident memory of a core while clients of its per-user socket send
request lines of the largest size without their end.

usage: sockmem.py <core> [clients=40] [rounds=3] [line MiB=16]

Each round connects the clients at once, each writing its line in 64 KiB
pieces until it is written or the core closes the connection (its line no
longer fits the shared budget), then closes them all and waits until the
core's connection threads are gone. Printed per round: the core's RSS when
idle, with every client done writing, its peak so far (VmHWM) and after.
"""
import glob, os, socket, stat, subprocess, sys, tempfile, threading, time

core = sys.argv[1]
clients = int(sys.argv[2]) if len(sys.argv) > 2 else 40
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
line_mib = int(sys.argv[4]) if len(sys.argv) > 4 else 16

run, data = tempfile.mkdtemp(), tempfile.mkdtemp()
proc = subprocess.Popen([core, "--data-dir", data], env=dict(os.environ, XDG_RUNTIME_DIR=run),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def status(key):
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                v = int(line.split()[1])
                return v if key == "Threads" else v // 1024
    raise KeyError(key)


def wait_for(pred, what, limit=30.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end or proc.poll() is not None:
            sys.exit(f"gave up waiting for {what}")
        time.sleep(0.02)


def socket_path():
    for p in glob.glob(run + "/zarvo/*"):
        if os.path.exists(p) and stat.S_ISSOCK(os.stat(p).st_mode):
            return p
    return None


wait_for(socket_path, "the core's socket")
path = socket_path()
# Settled: one request answered.
probe = socket.socket(socket.AF_UNIX)
probe.connect(path)
probe.sendall(b'{"id":1,"method":"core.snapshot"}\n')
probe.recv(65536)
probe.close()
idle_threads = status("Threads")
wait_for(lambda: status("Threads") <= idle_threads, "idle")
idle = status("VmRSS")
piece = b"x" * 65536


def client(out):
    c = socket.socket(socket.AF_UNIX)
    c.connect(path)
    try:
        for _ in range(line_mib * 16):
            c.sendall(piece)
    except OSError:
        pass  # closed by the core: the budget is full
    out.append(c)


for r in range(rounds):
    conns, ts = [], []
    for _ in range(clients):
        t = threading.Thread(target=client, args=(conns,))
        t.start()
        ts.append(t)
    for t in ts:
        t.join()
    during = status("VmRSS")
    for c in conns:
        c.close()
    wait_for(lambda: status("Threads") <= idle_threads, "the connection threads to end")
    print(f"round {r}: idle {idle} MB, during {during} MB, peak {status('VmHWM')} MB, "
          f"after {status('VmRSS')} MB", flush=True)
proc.terminate()
proc.wait()
