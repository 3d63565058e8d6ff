#!/usr/bin/env python3
"""A loopback HTTPS file server for the update, news and usage-event tests.

Serves the files of a folder for GET, records every request (method, path,
headers, body) as one JSON line, answers POST with 204, and writes the port
it listens on to a file once it is ready. A file whose name holds ".slow" is
sent at 2 KB/s, like a server that trickles: fast enough for no stall rule.
usage: https_server.py ROOT CERT KEY PORT_FILE LOG_FILE
"""
import base64
import http.server
import json
import os
import ssl
import sys
import time

root, cert, key, port_file, log_file = sys.argv[1:6]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def record(self, body=b""):
        with open(log_file, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": base64.b64encode(body).decode("ascii"),
            }) + "\n")

    def do_GET(self):
        self.record()
        if ".slow" in self.path:
            self.trickle()
        else:
            super().do_GET()

    def trickle(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for at in range(0, len(data), 512):
                self.wfile.write(data[at:at + 512])
                self.wfile.flush()
                time.sleep(0.25)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".part", port_file)
server.serve_forever()
