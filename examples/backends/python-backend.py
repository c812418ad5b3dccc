#!/usr/bin/env python3
"""A Tarnwick backend in Python, standard library only.

The launcher starts this program, reads "TNWK_PORT=<port>" from its standard output,
waits until the port accepts connections and then shows http://localhost:<port> in
the window. Closing the window kills the program.
"""

import http.server
import os
from pathlib import Path

PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tarnwick</title>
<style>body { margin: 0; height: 100vh; display: grid; place-items: center;
              background: #f8fafc; color: #0f172a; font-family: sans-serif; }</style>
</head>
<body><h1>Hello from the Python backend</h1></body>
</html>
""".encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


# The window's pages keep their storage (localStorage, IndexedDB) per origin, and the
# port is part of the origin: so the backend keeps the port it had last time, which it
# remembers in its own state folder. Only when that port is taken does it take any free
# one (port 0), and remembers that instead. The loopback address keeps the service off
# the network.
state = Path(os.environ.get("XDG_STATE_HOME") or Path.home() / ".local" / "state") / "tarnwick-python-backend"
port_file = state / "port"
try:
    remembered = int(port_file.read_text())
except (OSError, ValueError):
    remembered = 0
try:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", remembered), Handler)
except OSError:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if server.server_port != remembered:
    try:
        state.mkdir(parents=True, exist_ok=True)
        port_file.write_text(f"{server.server_port}\n")
    except OSError:
        pass  # the next run takes a free port again; this one serves all the same
# Standard output is a pipe, which Python buffers: without the flush the launcher
# would wait for the line until the buffer fills. Whatever else goes to standard
# output after this line the launcher reads and discards.
print(f"TNWK_PORT={server.server_port}", flush=True)
server.serve_forever()
