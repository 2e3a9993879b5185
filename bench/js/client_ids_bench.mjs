// States touched by many editing sessions: 1,000, 5,000 and 20,000 sessions
// that each add one character under a client id of their own, written with
// yjs. Loads each state with yjs and with the C++ library (build/ycrdt_bench)
// in the same run and prints time and memory side by side.
// Usage: node --expose-gc bench/js/client_ids_bench.mjs   (after scripts/build normal;
// YCRDT_BENCH_BIN names another ycrdt_bench)

import fs from 'node:fs'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const outDir = process.env.YCRDT_BENCH_DATA ?? path.join(repo, 'build', 'bench-data')
const sizes = [1000, 5000, 20000]
fs.mkdirSync(outDir, { recursive: true })

// The reference: one document where each session takes a new client id and
// appends a character to the paragraph, as a fresh editor that loaded the page
// would. Every yjs transaction walks the whole state vector, so this grows
// with the square of the sessions (20,000 did not finish in 500 s); it is
// used only to check the writer below on a smaller size.
const SETUP_CLIENT = 1
const FIRST_SESSION = 1000
const letter = (i) => 'abcdefghijklmnopqrstuvwxyz'[i % 26]

function setupDoc () {
  const doc = new Y.Doc()
  doc.clientID = SETUP_CLIENT
  const para = new Y.XmlElement('paragraph')
  doc.transact(() => {
    doc.getXmlFragment('default').insert(0, [para])
    para.insert(0, [new Y.XmlText()])
  })
  return { doc, text: para.get(0) }
}

function sessionsStateByTransactions (n) {
  const { doc, text } = setupDoc()
  for (let i = 0; i < n; i++) {
    doc.clientID = FIRST_SESSION + i
    text.insert(text.length, letter(i))
  }
  return Y.encodeStateAsUpdate(doc)
}

// The same state written once: each session's one-character item (its own
// client id, clock 0, left origin the previous session's item) is encoded
// with yjs's own Item and encoder, next to the set-up client's structs.
function sessionsState (n) {
  const { doc, text } = setupDoc()
  const enc = new Y.UpdateEncoderV1()
  const rest = enc.restEncoder
  encoding.writeVarUint(rest, n + 1)
  // yjs writes the clients in descending order of id.
  for (let i = n - 1; i >= 0; i--) {
    const origin = i === 0 ? null : Y.createID(FIRST_SESSION + i - 1, 0)
    const item = new Y.Item(Y.createID(FIRST_SESSION + i, 0), null, origin, null, null,
      text, null, new Y.ContentString(letter(i)))
    encoding.writeVarUint(rest, 1)
    enc.writeClient(FIRST_SESSION + i)
    encoding.writeVarUint(rest, 0)
    item.write(enc, 0)
  }
  const setup = doc.store.clients.get(SETUP_CLIENT)
  encoding.writeVarUint(rest, setup.length)
  enc.writeClient(SETUP_CLIENT)
  encoding.writeVarUint(rest, 0)
  for (const s of setup) s.write(enc, 0)
  encoding.writeVarUint(rest, 0) // empty delete set
  return enc.toUint8Array()
}

function expectedText (n) {
  let s = ''
  for (let i = 0; i < n; i++) s += letter(i)
  return s
}

{
  const a = sessionsStateByTransactions(300)
  const b = sessionsState(300)
  if (Buffer.compare(Buffer.from(a), Buffer.from(b)) !== 0) {
    throw new Error('the direct writer does not give the state yjs writes')
  }
}

function median (xs) { return xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)] }

const yjs = {}
for (const n of sizes) {
  const t0 = process.hrtime.bigint()
  const state = sessionsState(n)
  const writeMs = Number(process.hrtime.bigint() - t0) / 1e6
  const expected = expectedText(n)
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
    if (doc.getXmlFragment('default').get(0).get(0).toString() !== expected) {
      throw new Error('state did not load')
    }
  }
  yjs[n] = { ms: median(times), bytes: heap, size: state.length, writeMs }
}

const out = execFileSync(process.env.YCRDT_BENCH_BIN ?? path.join(repo, 'build', 'ycrdt_bench'),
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
