#!/usr/bin/env python3
"""A Tarnwick backend in Python, standard library only.

The launcher starts this program, reads "TNWK_PORT=<port>" from its standard output,
waits until the port accepts connections and then shows http://localhost:<port> in
the window. Closing the window kills the program.
"""

import http.server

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


# Port 0 lets the system pick a free port; the loopback address keeps the service
# off the network.
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
# Standard output is a pipe, which Python buffers: without the flush the launcher
# would wait for the line until the buffer fills. Whatever else goes to standard
# output after this line the launcher reads and discards.
print(f"TNWK_PORT={server.server_port}", flush=True)
server.serve_forever()
