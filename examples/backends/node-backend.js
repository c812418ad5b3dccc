#!/usr/bin/env node
// A Tarnwick backend in Node, with the http module only.
//
// The launcher starts this program, reads "TNWK_PORT=<port>" from its standard output,
// waits until the port accepts connections and then shows http://localhost:<port> in
// the window. Closing the window kills the program.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");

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

// The window's pages keep their storage (localStorage, IndexedDB) per origin, and the
// port is part of the origin: so the backend keeps the port it had last time, which it
// remembers in its own state folder. Only when that port is taken does it take any free
// one (port 0), and remembers that instead. The loopback address keeps the service off
// the network. The port is known once the server listens.
const state = path.join(process.env.XDG_STATE_HOME || path.join(os.homedir(), ".local", "state"),
                        "tarnwick-node-backend");
const portFile = path.join(state, "port");
let remembered = 0;
try {
  remembered = Number.parseInt(fs.readFileSync(portFile, "utf8"), 10) || 0;
} catch {
  // No port yet: take a free one.
}

server.on("error", (error) => {
  if (error.code !== "EADDRINUSE" || remembered === 0) throw error;
  remembered = 0;
  server.listen(0, "127.0.0.1");
});
server.on("listening", () => {
  const port = server.address().port;
  if (port !== remembered) {
    try {
      fs.mkdirSync(state, { recursive: true });
      fs.writeFileSync(portFile, `${port}\n`);
    } catch {
      // The next run takes a free port again; this one serves all the same.
    }
  }
  // Writes to a pipe are synchronous in Node on Linux, so the line has reached the
  // launcher when this call returns. Whatever else goes to standard output after this
  // line the launcher reads and discards.
  process.stdout.write(`TNWK_PORT=${port}\n`);
});
server.listen(remembered, "127.0.0.1");
