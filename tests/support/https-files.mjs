// A small HTTPS file server on loopback for the speech-model download and
// update tests.
//
//   node https-files.mjs --cert server.pem --key server-key.pem --root DIR [--layout files]
//
// Serves DIR/<file> at /<owner>/whisper.cpp/resolve/<revision>/<file> (any
// owner and revision); with --layout files, DIR/<path> at /<path> (any depth,
// no ".." segments). Prints its address line, "https://127.0.0.1:PORT",
// on standard output. It is steered over standard input, one JSON command a
// line, each answered by one JSON line:
//   {"faults": {...}}  replaces the faults of every later file request:
//     status N             answer N with a short body instead of the file
//     redirects N          N redirects before the file (302, via /__hop/...)
//     redirect_host NAME   the first redirect goes to NAME (same port)
//     throttle {bytes, interval_ms}  send the body in slices with pauses
//     stall_after N        send N bytes, then nothing (connection kept)
//     cut_after N          send N bytes, then close the connection
//     extra N              N more bytes after the file
//     missing N            the file without its last N bytes (a clean end)
//     only NAME            the faults apply to the file NAME alone
//   {"count": true}    answers {"gets": {file: number of GETs of the file's address}}
// Closing standard input stops the server.

import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 === 0 ? [...pairs, [v.replace(/^--/, ''), all[i + 1]]] : pairs), []),
);
const root = args.root;
let faults = {};
const gets = {};
const sockets = new Set();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function sendFile(res, file, f) {
  const full = path.join(root, file);
  let size;
  try {
    size = fs.statSync(full).size;
  } catch {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('no such file');
    return;
  }
  const extra = f.extra ?? 0;
  const missing = f.missing ?? 0;
  const total = size + extra - missing;
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(total) });
  const fh = await fs.promises.open(full, 'r');
  try {
    const slice = f.throttle?.bytes ?? 1 << 20;
    const pause = f.throttle?.interval_ms ?? 0;
    const limit = f.stall_after ?? f.cut_after ?? Infinity;
    let sent = 0;
    const fileBytes = size - missing;
    while (sent < total) {
      if (res.destroyed) return;
      if (sent >= limit) {
        if (f.cut_after !== undefined) res.socket?.destroy();
        return; // a stall keeps the connection open and sends nothing more
      }
      let n = Math.min(slice, total - sent, limit - sent);
      let chunk;
      if (sent < fileBytes) {
        n = Math.min(n, fileBytes - sent);
        chunk = Buffer.alloc(n);
        await fh.read(chunk, 0, n, sent);
      } else {
        chunk = Buffer.alloc(n, 0x5a);
      }
      sent += n;
      if (!res.write(chunk)) {
        await new Promise((r) => {
          const done = () => {
            res.off('drain', done);
            res.off('close', done);
            r();
          };
          res.on('drain', done);
          res.on('close', done);
        });
      }
      if (pause) await sleep(pause);
    }
    res.end();
  } finally {
    await fh.close();
  }
}

function redirect(req, res, remaining, rest, first, f) {
  const target = `/__hop/${remaining}/${rest}`;
  const port = server.address().port;
  const location = first && f.redirect_host ? `https://${f.redirect_host}:${port}${target}` : target;
  res.writeHead(302, { Location: location, 'Content-Type': 'text/plain' });
  res.end('moved');
}

const server = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    const url = new URL(req.url, 'https://x');
    const hop = url.pathname.match(/^\/__hop\/(\d+)\/(.*)$/);
    const rest = hop ? hop[2] : url.pathname.slice(1);
    const m =
      args.layout === 'files'
        ? rest.split('/').some((s) => s === '' || s === '..' || s === '.')
          ? null
          : [rest, rest]
        : rest.match(/^[^/]+\/whisper\.cpp\/resolve\/[^/]+\/([^/]+)$/);
    if (!m || req.method !== 'GET') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const file = m[1];
    const f = faults.only !== undefined && faults.only !== file ? {} : faults;
    serve(req, res, file, rest, hop, f);
  },
);

function serve(req, res, file, rest, hop, f) {
  {
    if (!hop) {
      gets[file] = (gets[file] ?? 0) + 1;
      if (f.status) {
        res.writeHead(f.status, { 'Content-Type': 'text/plain' });
        res.end('refused');
        return;
      }
      if (f.redirects) return redirect(req, res, f.redirects - 1, rest, true, f);
    } else if (Number(hop[1]) > 0) {
      return redirect(req, res, Number(hop[1]) - 1, rest, false, f);
    }
    sendFile(res, file, f).catch(() => res.destroy());
  }
}
// A stalled body must stay stalled: no idle time-outs of the server's own.
server.keepAliveTimeout = 0;
server.requestTimeout = 0;
server.setTimeout(0);
server.on('connection', (s) => {
  sockets.add(s);
  s.on('close', () => sockets.delete(s));
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`https://127.0.0.1:${server.address().port}\n`);
});

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  let reply = {};
  try {
    const command = JSON.parse(line);
    if (command.faults) faults = command.faults;
    if (command.count) reply = { gets };
  } catch (e) {
    reply = { error: String(e) };
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
});
input.on('close', () => {
  server.close();
  for (const s of sockets) s.destroy();
  process.exit(0);
});
