// Runs the B4 trace work with yjs and ywasm under Node and prints a table
// beside the C++ figures (from ycrdt_bench's JSON output, when given).
// Usage: node --expose-gc bench/js/bench.mjs [data-dir] [cpp-results.json]
import fs from 'node:fs'
import path from 'node:path'
import { performance } from 'node:perf_hooks'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'
import * as W from 'ywasm'

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const dir = process.argv[2] ?? path.join(repo, 'build', 'bench-data')
const cppJson = process.argv[3]

const state = new Uint8Array(fs.readFileSync(path.join(dir, 'automerge-paper.state.bin')))
const text = fs.readFileSync(path.join(dir, 'automerge-paper.text.txt'), 'utf8')
const updates = []
{
  const all = new Uint8Array(fs.readFileSync(path.join(dir, 'automerge-paper.updates.bin')))
  let pos = 0
  while (pos < all.length) {
    let len = 0
    let mult = 1
    for (;;) {
      const b = all[pos++]
      len += (b & 127) * mult
      mult *= 128
      if (b < 128) break
    }
    updates.push(all.subarray(pos, pos + len))
    pos += len
  }
}

// median wall time in ms of `runs` calls
const time = (runs, fn) => {
  const ts = []
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now()
    fn()
    ts.push(performance.now() - t0)
  }
  ts.sort((a, b) => a - b)
  return ts[Math.floor(ts.length / 2)]
}
const check = (ok, what) => { if (!ok) throw new Error(`wrong result: ${what}`) }

const halfSv = (() => {
  const d = new Y.Doc()
  Y.applyUpdate(d, state)
  const sv = Y.decodeStateVector(Y.encodeStateVector(d))
  const e = new Map([...sv].map(([c, k]) => [c, Math.floor(k / 2)]))
  return Y.encodeStateVector(e)
})()

const results = { yjs: {}, ywasm: {} }

// ---------------------------------------------------------------- yjs
{
  const r = results.yjs
  const load = () => {
    const d = new Y.Doc()
    d.getXmlFragment('default')
    Y.applyUpdate(d, state)
    const t = d.getXmlFragment('default').get(0).get(0).toString()
    return [d, t]
  }
  r.load = time(9, () => check(load()[1].length === text.length, 'yjs load'))
  r.apply = time(3, () => {
    const d = new Y.Doc()
    d.getXmlFragment('default')
    for (const u of updates) Y.applyUpdate(d, u)
    check(d.getXmlFragment('default').get(0).get(0).toString() === text, 'yjs apply')
  })
  const [doc] = load()
  r.encode = time(21, () => Y.encodeStateAsUpdate(doc))
  r.sv = time(101, () => Y.encodeStateVector(doc))
  r.diff = time(21, () => Y.encodeStateAsUpdate(doc, halfSv))
  r.diffNoDoc = time(21, () => Y.diffUpdate(state, halfSv))
  r.merge = {}
  for (const n of [1000, 2000, 4000, 8000, 10000, 16000]) r.merge[n] = time(n > 8000 ? 1 : 3, () => Y.mergeUpdates(updates.slice(0, n)))
  if (global.gc) {
    global.gc()
    const before = process.memoryUsage().heapUsed
    const keep = load()
    global.gc()
    r.heapMB = (process.memoryUsage().heapUsed - before) / 1e6
    check(keep[1].length === text.length, 'keep')
  }
}

// ---------------------------------------------------------------- ywasm
{
  const r = results.ywasm
  const load = () => {
    const d = new W.YDoc({})
    d.getXmlFragment('default')
    W.applyUpdate(d, state, null)
    const t = d.getXmlFragment('default').firstChild().firstChild().toString()
    return [d, t]
  }
  r.load = time(9, () => {
    const [d, t] = load()
    check(t.length === text.length, 'ywasm load')
    d.free()
  })
  r.apply = time(3, () => {
    const d = new W.YDoc({})
    d.getXmlFragment('default')
    for (const u of updates) W.applyUpdate(d, u, null)
    check(d.getXmlFragment('default').firstChild().firstChild().toString() === text, 'ywasm apply')
    d.free()
  })
  const [doc] = load()
  r.encode = time(21, () => W.encodeStateAsUpdate(doc))
  r.sv = time(101, () => W.encodeStateVector(doc))
  r.diff = time(21, () => W.encodeStateAsUpdate(doc, halfSv))
  // ywasm has no document-free merge: apply into a new document and encode.
  r.merge = {}
  for (const n of [1000, 2000, 4000, 8000, 10000, 16000]) {
    r.merge[n] = time(3, () => {
      const d = new W.YDoc({})
      for (const u of updates.slice(0, n)) W.applyUpdate(d, u, null)
      W.encodeStateAsUpdate(d)
      d.free()
    })
  }
}

// ---------------------------------------------------------------- C++
const cpp = {}
if (cppJson) {
  const j = JSON.parse(fs.readFileSync(cppJson, 'utf8'))
  const ms = (b) => {
    const unit = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit]
    return b.real_time * unit
  }
  cpp.merge = {}
  for (const b of j.benchmarks) {
    if (b.run_type !== 'iteration') continue
    if (b.name === 'BM_LoadWithText') { cpp.load = ms(b); cpp.heapMB = b.doc_heap_MB }
    if (b.name === 'BM_ApplyEditsOneByOne') { cpp.apply = ms(b); cpp.applyHeapMB = b.doc_heap_MB }
    if (b.name === 'BM_EncodeState') cpp.encode = ms(b)
    if (b.name === 'BM_EncodeStateVector') cpp.sv = ms(b)
    if (b.name === 'BM_DiffAgainstHalfStateVector') cpp.diff = ms(b)
    if (b.name === 'BM_DiffUpdateWithoutDoc') cpp.diffNoDoc = ms(b)
    const m = b.name.match(/^BM_MergeUpdates\/(\d+)$/)
    if (m) cpp.merge[m[1]] = ms(b)
  }
}

const f = (v) => v === undefined ? '-' : v < 0.1 ? v.toFixed(4) : v < 10 ? v.toFixed(2) : v.toFixed(0)
const ratio = (a, b) => (a === undefined || b === undefined) ? '-' : (a / b).toFixed(1) + 'x'
const rows = [
  ['load full state + plain text', 'load'],
  [`apply ${updates.length} edits one by one`, 'apply'],
  ['encode state', 'encode'],
  ['encode state vector', 'sv'],
  ['diff against half state vector (document)', 'diff'],
  ['diff update without document', 'diffNoDoc']
]
console.log(`B4 (automerge-paper), ${updates.length} updates, state ${state.length} bytes; times in ms (median)`)
console.log('| operation | ycrdt (C++) | yjs | ywasm | yjs / C++ | ywasm / C++ |')
console.log('|---|---:|---:|---:|---:|---:|')
for (const [label, k] of rows) {
  console.log(`| ${label} | ${f(cpp[k])} | ${f(results.yjs[k])} | ${f(results.ywasm[k])} | ${ratio(results.yjs[k], cpp[k])} | ${ratio(results.ywasm[k], cpp[k])} |`)
}
for (const n of [1000, 2000, 4000, 8000, 10000, 16000]) {
  const c = cpp.merge?.[n]
  console.log(`| merge ${n} updates | ${f(c)} | ${f(results.yjs.merge[n])} | ${f(results.ywasm.merge[n])}* | ${ratio(results.yjs.merge[n], c)} | ${ratio(results.ywasm.merge[n], c)} |`)
}
console.log('\n* ywasm has no document-free merge: applied into a new document and encoded.')
if (cpp.heapMB !== undefined) console.log(`memory: C++ document after load ${cpp.heapMB.toFixed(2)} MB, after one-by-one apply ${cpp.applyHeapMB.toFixed(2)} MB (heap in use)`)
if (results.yjs.heapMB !== undefined) console.log(`memory: yjs document after load ${results.yjs.heapMB.toFixed(1)} MB (JS heap)`)
