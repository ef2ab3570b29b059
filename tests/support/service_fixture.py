#!/ usr / bin / env python3
"""A scripted HTTP(S) server for the exit-IP and service-check tests.

Each request is answered from the script (a JSON file read again for every
request, so a test may rewrite it between requests): the first entry of
"routes" whose "host" (the Host header without port, "*" for any) and
"path" (path and query as sent; a trailing "*" matches a prefix) fit gives
"status", "headers" (a list of [name, value]), "body" (text) or
"bodyRepeat" ([text, count]), "delay" (seconds before the answer) and
"trickle" (seconds between body bytes). No route: 404. Every request is
logged as one JSON line (method, host, path, headers, time).
"""
import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"routes": []}

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].strip("[]")
        length = int(self.headers.get("Content-Length") or 0)
        body_in = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        entry = {"method": self.command, "host": host, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body_in,
                 "time": time.time()}
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
        route = None
        for r in load(self.server.script).get("routes", []):
            if r.get("host", "*") not in ("*", host):
                continue
            p = r.get("path", "*")
            if p == self.path or (p.endswith("*") and self.path.startswith(p[:-1])):
                route = r
                break
        if route is None:
            route = {"status": 404, "body": ""}
        if route.get("delay"):
            time.sleep(route["delay"])
        if "bodyRepeat" in route:
            text, count = route["bodyRepeat"]
            body = (text * count).encode("utf-8")
        else:
            body = route.get("body", "").encode("utf-8", "surrogateescape")
        self.send_response(route.get("status", 200))
        names = set()
        for k, v in route.get("headers", []):
            self.send_header(k, v)
            names.add(k.lower())
        if "content-length" not in names and "transfer-encoding" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        trickle = route.get("trickle")
        try:
            if trickle:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle)
            else:
                self.wfile.write(body)
        except OSError:
            pass
        self.close_connection = True

    do_GET = answer
    do_POST = answer
    do_HEAD = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    srv = Server((a.bind, 0), Handler)
    srv.script = a.script
    srv.log_path = a.log
    srv.log_lock = threading.Lock()
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
