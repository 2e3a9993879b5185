// States touched by many editing sessions: 1,000, 5,000 and 20,000 sessions
// that each add one character under a client id of their own, written with
// yjs. Loads each state with yjs and with the C++ library (build/ycrdt_bench)
// in the same run and prints time and memory side by side.
// Usage: node --expose-gc bench/js/client_ids_bench.mjs   (after scripts/build normal)

import fs from 'node:fs'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const outDir = process.env.YCRDT_BENCH_DATA ?? path.join(repo, 'build', 'bench-data')
const sizes = [1000, 5000, 20000]
fs.mkdirSync(outDir, { recursive: true })

// One document; each session takes a new client id and appends a character
// to the paragraph, as a fresh editor that loaded the page would.
function sessionsState (n) {
  const doc = new Y.Doc()
  const para = new Y.XmlElement('paragraph')
  doc.transact(() => {
    doc.getXmlFragment('default').insert(0, [para])
    para.insert(0, [new Y.XmlText()])
  })
  const text = para.get(0)
  for (let i = 0; i < n; i++) {
    doc.clientID = 1000 + i
    text.insert(text.length, 'abcdefghijklmnopqrstuvwxyz'[i % 26])
  }
  return Y.encodeStateAsUpdate(doc)
}

function median (xs) { return xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)] }

const yjs = {}
for (const n of sizes) {
  const state = sessionsState(n)
  fs.writeFileSync(path.join(outDir, `clients-${n}.bin`), state)
  const times = []
  let heap = 0
  for (let run = 0; run < 7; run++) {
    if (global.gc) global.gc()
    const before = process.memoryUsage().heapUsed
    const t0 = process.hrtime.bigint()
    const doc = new Y.Doc()
    Y.applyUpdate(doc, state)
    times.push(Number(process.hrtime.bigint() - t0) / 1e6)
    heap = process.memoryUsage().heapUsed - before
    if (doc.getXmlFragment('default').length !== 1) throw new Error('state did not load')
  }
  yjs[n] = { ms: median(times), bytes: heap, size: state.length }
}

const out = execFileSync(path.join(repo, 'build', 'ycrdt_bench'),
  ['--benchmark_filter=BM_LoadClientIds', '--benchmark_format=json'],
  { env: { ...process.env, YCRDT_BENCH_DATA: outDir }, maxBuffer: 1 << 24 })
const cpp = {}
for (const b of JSON.parse(out).benchmarks) {
  const n = Number(b.name.split('/')[1])
  cpp[n] = { ms: b.real_time, perClient: b.heap_bytes_per_client }
}

console.log('| sessions | state bytes | ycrdt ms | yjs ms | ycrdt heap B/client | yjs heap B/client |')
console.log('|---:|---:|---:|---:|---:|---:|')
for (const n of sizes) {
  console.log(`| ${n} | ${yjs[n].size} | ${cpp[n].ms.toFixed(2)} | ${yjs[n].ms.toFixed(2)} | ` +
    `${Math.round(cpp[n].perClient)} | ${Math.round(yjs[n].bytes / n)} |`)
}
