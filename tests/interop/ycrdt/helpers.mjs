// Shared helpers of the ycrdt interop tests: run the C++ tool, build Yjs
// fixtures, compare documents.
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import * as Y from 'yjs'

export const TOOL = process.env.YCRDT_TOOL
if (!TOOL) throw new Error('YCRDT_TOOL must name the ycrdt_tool executable')

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ycrdt-interop-'))
// YCRDT_KEEP=1 keeps the inputs of a failing run for replay.
if (!process.env.YCRDT_KEEP) process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }))
let fileNo = 0

export const toFile = (bytes) => {
  const p = path.join(tmp, `u${fileNo++}.bin`)
  fs.writeFileSync(p, bytes)
  return p
}

// Runs the tool; returns { status, out (Uint8Array), err }.
export const run = (cmd, args) => {
  const r = spawnSync(TOOL, [cmd, ...args], { maxBuffer: 1 << 30 })
  if (r.error) throw r.error
  if (r.signal) {
    const line = process.env.YCRDT_KEEP ? ` (${[cmd, ...args].join(' ')})` : ''
    throw new Error(`ycrdt_tool ${cmd} died with ${r.signal}: ${r.stderr}${line}`)
  }
  return { status: r.status, out: new Uint8Array(r.stdout), err: r.stderr.toString() }
}

// Runs the tool and expects success.
export const ok = (cmd, updates, extra = []) => {
  const r = run(cmd, [...extra, ...updates.map(toFile)])
  assert.equal(r.status, 0, `ycrdt_tool ${cmd} failed: ${r.err}`)
  return r.out
}

export const cppApply = (updates) => ok('apply', updates)
export const cppStateVector = (updates) => ok('state-vector', updates)
export const cppSince = (updates, sv) => ok('since', updates, [toFile(sv)])
export const cppMerge = (updates) => ok('merge', updates)
export const cppDiff = (update, sv) => {
  const r = run('diff', [toFile(update), toFile(sv)])
  assert.equal(r.status, 0, r.err)
  return r.out
}
export const cppTree = (updates) => JSON.parse(Buffer.from(ok('tree', updates)).toString('utf8'))

// Root names used by the fixtures, and the type each is read as.
export const ROOTS = {
  default: Y.XmlFragment,
  text: Y.Text,
  map: Y.Map,
  array: Y.Array
}

// A comparable view of a document: toJSON of every known root plus the
// delta of the text root (formats and embeds included).
// Sub-documents compare by what the encoding carries.
const plain = (v) => {
  if (v instanceof Y.Doc) return { subdoc: v.guid, autoLoad: v.autoLoad, meta: v.meta, gc: v.gc }
  if (v instanceof Uint8Array) return v
  if (Array.isArray(v)) return v.map(plain)
  if (v !== null && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]))
  return v
}

export const snapshot = (doc) => {
  const out = {}
  for (const [name, T] of Object.entries(ROOTS)) out[name] = plain(doc.get(name, T).toJSON())
  out.delta = doc.getText('text').toDelta()
  return out
}

export const docFrom = (...updates) => {
  const d = new Y.Doc()
  for (const u of updates) Y.applyUpdate(d, u)
  return d
}

const kindOf = (t) => t instanceof Y.XmlElement ? 3 : t instanceof Y.XmlText ? 6 : t instanceof Y.XmlHook ? 5 : t instanceof Y.XmlFragment ? 4 : -1

// The XML tree as the tool's `tree` command prints it, read through Yjs.
export const xmlTree = (t) => {
  const node = { kind: kindOf(t), children: [] }
  if (t instanceof Y.XmlElement) {
    node.name = t.nodeName
    const scalar = (v) => ['string', 'number', 'boolean'].includes(typeof v) || v === null ? v : '<other>'
    node.attrs = Object.fromEntries(Object.entries(t.getAttributes()).sort(([a], [b]) => (a < b ? -1 : 1)).map(([k, v]) => [k, scalar(v)]))
  }
  if (t instanceof Y.XmlText) {
    node.text = t.toDelta().filter(op => typeof op.insert === 'string').map(op => op.insert).join('')
  }
  if (!(t instanceof Y.XmlText) && !(t instanceof Y.XmlHook)) for (const c of t.toArray()) node.children.push(xmlTree(c))
  return node
}

export const hex = (u) => Buffer.from(u).toString('hex')

// Sorted client -> clock entries of an encoded state vector.
export const svEntries = (sv) => [...Y.decodeStateVector(sv).entries()].sort((a, b) => a[0] - b[0])

// Deterministic pseudo-random numbers (mulberry32).
export const rng = (seed) => () => {
  seed |= 0
  seed = (seed + 0x6D2B79F5) | 0
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296
}

export { Y, assert }
