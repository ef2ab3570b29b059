# A scripted DNS-over-HTTPS server for the preview's DoH exchange: the path
# says how it answers. argv: cert, key, port file.
import http.server, os, ssl, struct, sys


def reply(query, ident=None):
    head = bytearray(query[:12])
    if ident is not None:
        head[0:2] = struct.pack(">H", ident)
    head[2] |= 0x80  # QR
    head[6:8] = struct.pack(">H", 1)  # one answer
    answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 77])
    return bytes(head) + query[12:] + answer


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        typed = self.headers.get("Content-Type") == "application/dns-message" and \
            self.headers.get("Accept") == "application/dns-message"
        if not typed:
            self.send(415, b"")
        elif self.path == "/ok":
            self.send(200, reply(query))
        elif self.path == "/status":
            self.send(500, b"")
        elif self.path == "/big":
            self.send(200, b"\0" * 65536)
        elif self.path == "/wrong-id":
            self.send(200, reply(query, (struct.unpack(">H", query[:2])[0] + 1) & 0xFFFF))
        elif self.path == "/redirect":
            self.send(302, b"", [("Location", "/ok")])
        else:
            self.send(404, b"")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
server.serve_forever()
