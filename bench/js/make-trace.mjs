// Replays an editing trace with Yjs into an XmlText inside a paragraph of the
// fragment "default", one update per edit, and writes:
//   <out>/<name>.updates.bin   every per-edit update, each as a lib0 var-uint8-array
//   <out>/<name>.state.bin     the final document's full state
//   <out>/<name>.text.txt      the final text (the trace's endContent)
// Usage: node bench/js/make-trace.mjs [trace.json.gz] [out-dir]
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const tracePath = process.argv[2] ?? path.join(repo, 'bench', 'data', 'editing-traces', 'sequential', 'automerge-paper.json.gz')
const outDir = process.argv[3] ?? path.join(repo, 'build', 'bench-data')
const name = path.basename(tracePath).replace(/\.json\.gz$/, '')

const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(tracePath)).toString('utf8'))
const doc = new Y.Doc()
doc.clientID = 1
const chunks = []
let total = 0
const pushUpdate = (u) => {
  // lib0 var-uint8-array framing
  const head = []
  let n = u.length
  while (n > 127) { head.push(0x80 | (n & 127)); n = Math.floor(n / 128) }
  head.push(n)
  chunks.push(Uint8Array.from(head), u)
  total++
}
doc.on('update', pushUpdate)
const para = new Y.XmlElement('paragraph')
const text = new Y.XmlText()
para.insert(0, [text])
doc.getXmlFragment('default').insert(0, [para])
for (const { patches } of trace.txns) {
  for (const [pos, del, ins] of patches) {
    doc.transact(() => {
      if (del > 0) text.delete(pos, del)
      if (ins !== '') text.insert(pos, ins)
    })
  }
}
if (text.toString() !== trace.endContent) throw new Error('replay does not reproduce endContent')
fs.mkdirSync(outDir, { recursive: true })
fs.writeFileSync(path.join(outDir, `${name}.updates.bin`), Buffer.concat(chunks))
fs.writeFileSync(path.join(outDir, `${name}.state.bin`), Y.encodeStateAsUpdate(doc))
fs.writeFileSync(path.join(outDir, `${name}.text.txt`), trace.endContent)
console.log(`${name}: ${total} updates, state ${Y.encodeStateAsUpdate(doc).length} bytes -> ${outDir}`)
