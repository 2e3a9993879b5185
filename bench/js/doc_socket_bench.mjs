// Page-document socket benchmark (not a test): Yjs editors on one page of
// brantle-headless. Reports the latency from one editor's update to another
// editor's receipt (p50, p99) and the saves per second the server sustains
// with 1, 5 and 20 editors on stored documents of about 10 KB and 1 MB.
//
//   node bench/js/doc_socket_bench.mjs [build dir]     (default: build)
//
// Each editor types small inserts as fast as its barrier allows: a "flush"
// after every WINDOW updates, waiting for its ack before going on.

import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import * as Y from 'yjs'
import WebSocket from 'ws'

const build = resolve(process.argv[2] ?? 'build')
const HEADLESS = join(build, 'brantle-headless')
const TOOL = join(build, 'doc_socket_store_tool')
const SECONDS = Number(process.env.BENCH_SECONDS ?? 5)
const WINDOW = 8

async function startServer () {
  const dir = mkdtempSync(join(tmpdir(), 'doc-bench-'))
  const proc = spawn(HEADLESS, [dir], { env: { ...process.env, BRANTLE_DESKTOP_PORT: '0' }, stdio: ['ignore', 'pipe', 'inherit'] })
  const line = await new Promise((resolve) => {
    let out = ''
    proc.stdout.on('data', (d) => { out += d; const m = out.match(/^(http:\/\/\S+)\n/m); if (m) resolve(m[1]) })
  })
  const start = new URL(line)
  const res = await fetch(start, { redirect: 'manual' })
  const cookie = res.headers.get('set-cookie').split(';')[0]
  return {
    dir, port: Number(start.port), cookie,
    tool: (...a) => execFileSync(TOOL, [dir, ...a], { encoding: 'utf8' }),
    stop: () => { proc.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }) }
  }
}

function seed (srv, page, bytes) {
  const d = new Y.Doc()
  const frag = d.getXmlFragment('default')
  const para = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(16) // ~900 bytes
  const paras = []
  for (let n = 0; n * para.length < bytes; n++) {
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText(para)])
    paras.push(p)
  }
  frag.insert(0, paras)
  const update = Y.encodeStateAsUpdate(d)
  const file = join(srv.dir, 'seed.b64')
  writeFileSync(file, Buffer.from(update).toString('base64'))
  srv.tool('store-update', page, '@' + file)
  return update.length
}

function editor (srv, page, onRemote) {
  const doc = new Y.Doc()
  const ws = new WebSocket(`ws://127.0.0.1:${srv.port}/api/pages/${page}/sync`, { headers: { Cookie: srv.cookie } })
  const acks = new Map()
  let opened = 0
  const ready = new Promise((resolve) => {
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        const u = new Uint8Array(data)
        Y.applyUpdate(doc, u, 'remote')
        if (opened > 0) onRemote?.(u)
        opened++
      } else {
        const m = JSON.parse(data.toString())
        if (m.type === 'presence') resolve()
        if (m.type === 'flush_ack') acks.get(m.request_id)?.()
      }
    })
  })
  doc.on('update', (u, origin) => { if (origin !== 'remote') ws.send(u) })
  return {
    doc, ws, ready,
    flush () {
      const id = crypto.randomUUID()
      return new Promise((resolve) => { acks.set(id, resolve); ws.send(JSON.stringify({ type: 'flush', request_id: id })) })
    }
  }
}

const pct = (xs, p) => xs.length ? xs[Math.min(xs.length - 1, Math.floor(p * xs.length))] : NaN

async function run (srv, editors, docBytes) {
  const page = srv.tool('create', 'Bench').trim()
  const stored = seed(srv, page, docBytes)
  const sentAt = new Map()
  const latencies = []
  const observer = editor(srv, page, (u) => {
    const meta = Y.parseUpdateMeta(u)
    for (const [client, clock] of meta.from) {
      const t = sentAt.get(`${client}:${clock}`)
      if (t !== undefined) { latencies.push(performance.now() - t); sentAt.delete(`${client}:${clock}`) }
    }
  })
  const eds = Array.from({ length: editors }, () => editor(srv, page))
  await Promise.all([observer.ready, ...eds.map((e) => e.ready)])
  let saves = 0
  const until = performance.now() + SECONDS * 1000
  const t0 = performance.now()
  await Promise.all(eds.map(async (e, i) => {
    const text = e.doc.getText('t')
    while (performance.now() < until) {
      for (let k = 0; k < WINDOW; k++) {
        const clock = Y.getState(e.doc.store, e.doc.clientID)
        sentAt.set(`${e.doc.clientID}:${clock}`, performance.now())
        text.insert(0, 'ab')
      }
      await e.flush()
      saves += WINDOW
    }
  }))
  const elapsed = (performance.now() - t0) / 1000
  await new Promise((resolve) => setTimeout(resolve, 200))
  latencies.sort((a, b) => a - b)
  for (const e of [observer, ...eds]) e.ws.close()
  return { editors, stored, savesPerSec: saves / elapsed, p50: pct(latencies, 0.5), p99: pct(latencies, 0.99), samples: latencies.length }
}

const srv = await startServer()
try {
  console.log('editors  stored bytes  saves/s  latency p50 ms  p99 ms  samples')
  for (const size of [10 * 1024, 1024 * 1024]) {
    for (const n of [1, 5, 20]) {
      const r = await run(srv, n, size)
      console.log(`${String(r.editors).padStart(7)}  ${String(r.stored).padStart(12)}  ${r.savesPerSec.toFixed(0).padStart(7)}  ${r.p50.toFixed(2).padStart(14)}  ${r.p99.toFixed(2).padStart(6)}  ${String(r.samples).padStart(7)}`)
    }
  }
} finally {
  srv.stop()
}
