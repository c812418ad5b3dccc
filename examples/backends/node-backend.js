#!/usr/bin/env node
// A Tarnwick backend in Node, with the http module only.
//
// The launcher starts this program, reads "TNWK_PORT=<port>" from its standard output,
// waits until the port accepts connections and then shows http://localhost:<port> in
// the window. Closing the window kills the program.
"use strict";

const http = require("node:http");

const page = `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tarnwick</title>
<style>body { margin: 0; height: 100vh; display: grid; place-items: center;
              background: #f8fafc; color: #0f172a; font-family: sans-serif; }</style>
</head>
<body><h1>Hello from the Node backend</h1></body>
</html>
`;

const server = http.createServer((request, response) => {
  response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  response.end(page);
});

// Port 0 lets the system pick a free port; the loopback address keeps the service off
// the network. The port is known once the server listens.
server.listen(0, "127.0.0.1", () => {
  // Writes to a pipe are synchronous in Node on Linux, so the line has reached the
  // launcher when this call returns. Whatever else goes to standard output after this
  // line the launcher reads and discards.
  process.stdout.write(`TNWK_PORT=${server.address().port}\n`);
});
