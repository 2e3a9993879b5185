// Typing-load benchmark (not a test): EDITORS Yjs editors on one page, each
// appending to its own paragraph at RATE updates per second, and an observer
// that times every update's relay (send to receipt, same clock). Run against
// brantle-headless and against bench_bare_relay (relay only, the bare floor;
// and saving each update to SQLite before relaying it, the durable floor) on a
// 10 KB page, a 1 MB page and the B4 trace's final state. Against
// brantle-headless a prober also times GET /api/pages/{id} during the load.
//
//   node bench/js/typing_load_bench.mjs [build dir]     (default: build)
//   EDITORS (20), RATE (10), BENCH_SECONDS (10)

import { spawn, execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir, loadavg } from 'node:os'
import { join, resolve } from 'node:path'
import * as Y from 'yjs'
import WebSocket from 'ws'

const build = resolve(process.argv[2] ?? 'build')
const EDITORS = Number(process.env.EDITORS ?? 20)
const RATE = Number(process.env.RATE ?? 10)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10)
const B4_STATE = join(build, 'bench-data', 'automerge-paper.state.bin')

function firstLine (proc, re) {
  return new Promise((resolve, reject) => {
    let out = ''
    proc.stdout.on('data', (d) => { out += d; const m = out.match(re); if (m) resolve(m[1]) })
    proc.on('exit', (code) => reject(new Error(`exited with ${code}`)))
  })
}

async function startHeadless (state) {
  const dir = mkdtempSync(join(tmpdir(), 'typing-bench-'))
  const proc = spawn(join(build, 'brantle-headless'), [dir], { env: { ...process.env, BRANTLE_DESKTOP_PORT: '0' }, stdio: ['ignore', 'pipe', 'inherit'] })
  const start = new URL(await firstLine(proc, /^(http:\/\/\S+)\n/m))
  const res = await fetch(start, { redirect: 'manual' })
  const cookie = res.headers.get('set-cookie').split(';')[0]
  const tool = (...a) => execFileSync(join(build, 'doc_socket_store_tool'), [dir, ...a], { encoding: 'utf8' })
  const page = tool('create', 'Bench').trim()
  const file = join(dir, 'seed.b64')
  writeFileSync(file, Buffer.from(state).toString('base64'))
  tool('store-update', page, '@' + file)
  return {
    name: 'brantle-headless',
    url: `ws://127.0.0.1:${start.port}/api/pages/${page}/sync`,
    headers: { Cookie: cookie },
    probe: `http://127.0.0.1:${start.port}/api/pages/${page}`,
    stop: () => { proc.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }) }
  }
}

async function startRelay (state, durable = false) {
  const dir = mkdtempSync(join(tmpdir(), 'relay-bench-'))
  const file = join(dir, 'state.bin')
  writeFileSync(file, state)
  const args = durable ? [file, join(dir, 'updates.db')] : [file]
  const proc = spawn(join(build, 'bench_bare_relay'), args, { stdio: ['ignore', 'pipe', 'inherit'] })
  const port = await firstLine(proc, /^port (\d+)\n/m)
  return {
    name: durable ? 'durable floor' : 'bare relay',
    url: `ws://127.0.0.1:${port}/`,
    headers: {},
    stop: () => { proc.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }) }
  }
}

function connect (srv, onRemote) {
  const doc = new Y.Doc()
  const ws = new WebSocket(srv.url, { headers: srv.headers, perMessageDeflate: false })
  let first = true
  const ready = new Promise((resolve) => {
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        const u = new Uint8Array(data)
        Y.applyUpdate(doc, u, 'remote')
        if (!first) onRemote?.(u)
        first = false
      } else if (JSON.parse(data.toString()).type === 'presence') {
        resolve()
      }
    })
  })
  doc.on('update', (u, origin) => { if (origin !== 'remote' && ws.readyState === WebSocket.OPEN) ws.send(u) })
  return { doc, ws, ready }
}

const pct = (xs, p) => xs.length ? xs[Math.min(xs.length - 1, Math.floor(p * xs.length))] : NaN

async function run (srv) {
  const sentAt = new Map()
  const latencies = []
  let sent = 0
  const observer = connect(srv, (u) => {
    const meta = Y.parseUpdateMeta(u)
    for (const [client, clock] of meta.from) {
      const key = `${client}:${clock}`
      const t = sentAt.get(key)
      if (t !== undefined) { latencies.push(performance.now() - t); sentAt.delete(key) }
    }
  })
  const eds = Array.from({ length: EDITORS }, () => connect(srv))
  await Promise.all([observer.ready, ...eds.map((e) => e.ready)])
  // Each editor's own paragraph, at the end of the page.
  const texts = eds.map((e) => {
    const frag = e.doc.getXmlFragment('default')
    const p = new Y.XmlElement('paragraph')
    const t = new Y.XmlText()
    p.insert(0, [t])
    frag.insert(frag.length, [p])
    return t
  })
  await new Promise((resolve) => setTimeout(resolve, 500))
  sentAt.clear()
  latencies.length = 0

  const probes = []
  let probing = !!srv.probe
  const prober = (async () => {
    while (probing) {
      const t0 = performance.now()
      const r = await fetch(srv.probe, { headers: srv.headers })
      await r.arrayBuffer()
      probes.push(performance.now() - t0)
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
  })()

  const timers = eds.map((e, i) => {
    const tick = () => {
      const clock = Y.getState(e.doc.store, e.doc.clientID)
      sentAt.set(`${e.doc.clientID}:${clock}`, performance.now())
      sent++
      texts[i].insert(texts[i].length, 'a')
    }
    let interval
    const startAfter = setTimeout(() => { interval = setInterval(tick, 1000 / RATE); tick() }, Math.random() * 1000 / RATE)
    return () => { clearTimeout(startAfter); clearInterval(interval) }
  })
  await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000))
  timers.forEach((stop) => stop())
  const inTime = latencies.length
  probing = false
  await prober
  // Relays still on their way after the typing stopped, up to 5 s more.
  for (let waited = 0; sentAt.size > 0 && waited < 5000; waited += 100) await new Promise((resolve) => setTimeout(resolve, 100))
  latencies.sort((a, b) => a - b)
  probes.sort((a, b) => a - b)
  for (const e of [observer, ...eds]) e.ws.close()
  return { sent, inTime, relayed: latencies.length, p50: pct(latencies, 0.5), p99: pct(latencies, 0.99), probe99: pct(probes, 0.99), probes: probes.length }
}

function page (bytes) {
  const d = new Y.Doc()
  const frag = d.getXmlFragment('default')
  const para = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(16)
  const paras = []
  for (let n = 0; n * para.length < bytes; n++) {
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText(para)])
    paras.push(p)
  }
  frag.insert(0, paras)
  return Y.encodeStateAsUpdate(d)
}

const pages = [['10 KB', page(10 * 1024)], ['1 MB', page(1024 * 1024)]]
if (existsSync(B4_STATE)) pages.push(['B4 final state', new Uint8Array(readFileSync(B4_STATE))])
else console.error(`no ${B4_STATE}: run bench/run-b4 (or bench/js/make-trace.mjs) first`)

console.log(`${EDITORS} editors x ${RATE} updates/s, ${SECONDS} s; load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}`)
console.log('page            server            sent  relayed in run  relayed  p50 ms   p99 ms  GET page p99 ms')
for (const [name, state] of pages) {
  for (const start of [startRelay, (state) => startRelay(state, true), startHeadless]) {
    const srv = await start(state)
    try {
      const r = await run(srv)
      const share = (100 * r.inTime / Math.max(1, r.sent)).toFixed(0) + ' %'
      console.log(`${name.padEnd(15)} ${srv.name.padEnd(16)} ${String(r.sent).padStart(5)}  ${share.padStart(14)}  ${String(r.relayed).padStart(7)}  ${r.p50.toFixed(2).padStart(6)}  ${r.p99.toFixed(2).padStart(7)}  ${srv.probe ? r.probe99.toFixed(2).padStart(15) : '              -'}`)
    } finally {
      srv.stop()
    }
  }
}
console.log(`load average after: ${loadavg().map((x) => x.toFixed(1)).join(' ')}`)
