// Writes the state of a page of about 10 KB after 20 editors typed into it at
// the same time, as the closed-loop socket benchmark makes them type: each
// editor inserts "ab" at the start of the first paragraph WINDOW times, then
// every editor receives every other editor's window (all of a round's inserts
// are concurrent). Client ids and order are fixed, so the bytes are the same
// on every run.
//   <out>/concurrent-10k.state.bin   the final state (yjs's encoding)
//   <out>/concurrent-10k.text.txt    the first paragraph's final text
//   <out>/concurrent-10k.keys.bin    then 1,000 keystrokes of one more editor
//                                    typing in the middle of that paragraph,
//                                    one update each (lib0 var-uint8-arrays)
//   <out>/concurrent-10k.typed.bin   the state after those keystrokes
// Usage: node bench/js/make-concurrent-page.mjs [out-dir]
//   EDITORS (20), ROUNDS (5) and WINDOW (8) may be set.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const outDir = process.argv[2] ?? path.join(repo, 'build', 'bench-data')
const EDITORS = Number(process.env.EDITORS ?? 20)
const ROUNDS = Number(process.env.ROUNDS ?? 5)
const WINDOW = Number(process.env.WINDOW ?? 8)

// The seeded page: paragraphs of ~900 characters up to 10 KB, one client.
const seed = new Y.Doc()
seed.clientID = 1
const para = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(16)
const paras = []
for (let n = 0; n * para.length < 10 * 1024; n++) {
  const p = new Y.XmlElement('paragraph')
  p.insert(0, [new Y.XmlText(para)])
  paras.push(p)
}
seed.getXmlFragment('default').insert(0, paras)
const seedState = Y.encodeStateAsUpdate(seed)

const editors = Array.from({ length: EDITORS }, (_, i) => {
  const d = new Y.Doc()
  d.clientID = 1000 + i
  Y.applyUpdate(d, seedState)
  return d
})
const firstText = (d) => d.getXmlFragment('default').get(0).get(0)

for (let round = 0; round < ROUNDS; round++) {
  const sent = editors.map((d) => {
    const before = Y.encodeStateVector(d)
    for (let k = 0; k < WINDOW; k++) firstText(d).insert(0, 'ab')
    return Y.encodeStateAsUpdate(d, before)
  })
  editors.forEach((d, i) => sent.forEach((u, j) => { if (i !== j) Y.applyUpdate(d, u) }))
}

const state = Y.encodeStateAsUpdate(editors[0])
const text = firstText(editors[0]).toString()
for (const d of editors) {
  if (firstText(d).toString() !== text) throw new Error('editors did not converge')
}

const typist = new Y.Doc()
typist.clientID = 9000
Y.applyUpdate(typist, state)
const keys = []
typist.on('update', (u) => {
  const head = []
  let n = u.length
  while (n > 127) { head.push(0x80 | (n & 127)); n = Math.floor(n / 128) }
  head.push(n)
  keys.push(Uint8Array.from(head), u)
})
const at = Math.floor(text.length / 2)
for (let k = 0; k < 1000; k++) firstText(typist).insert(at + k, String.fromCharCode(97 + (k % 26)))

fs.mkdirSync(outDir, { recursive: true })
fs.writeFileSync(path.join(outDir, 'concurrent-10k.state.bin'), state)
fs.writeFileSync(path.join(outDir, 'concurrent-10k.text.txt'), text)
fs.writeFileSync(path.join(outDir, 'concurrent-10k.keys.bin'), Buffer.concat(keys))
fs.writeFileSync(path.join(outDir, 'concurrent-10k.typed.bin'), Y.encodeStateAsUpdate(typist))
console.log(`concurrent-10k: ${EDITORS} editors x ${ROUNDS * WINDOW} inserts, state ${state.length} bytes -> ${outDir}`)
