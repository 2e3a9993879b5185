// Many editors typing at the same spot at once: every insert of a round is
// concurrent with the other editors' at that spot, so placing each one walks
// a long run of conflicting items (longer than any small fixed set), with
// client ids on both sides of the inserting one. Delivered to C++ in a
// shuffled order and loaded as one state, the bytes must be Yjs's.
import { test } from 'node:test'
import { Y, assert, cppApply, docFrom, snapshot, hex, rng } from './helpers.mjs'

// front: each insert at the start of the text (the closed-loop benchmark's way
// of typing); forward: typing on from the same spot; crowd: anywhere in what
// the crowd typed at the spot so far (origins in other editors' concurrent
// runs); mixed: all of these, plus inserts anywhere and a few deletes.
const cases = [
  { name: 'front', editors: 20, rounds: 4, window: 8, seed: 11 },
  { name: 'forward', editors: 20, rounds: 4, window: 8, seed: 12 },
  { name: 'crowd', editors: 20, rounds: 5, window: 8, seed: 15 },
  { name: 'crowd', editors: 6, rounds: 20, window: 4, seed: 16 },
  { name: 'mixed', editors: 24, rounds: 6, window: 6, seed: 13 },
  { name: 'mixed', editors: 3, rounds: 30, window: 10, seed: 14 }
]

const typeInto = (kind, text, r, typed) => {
  const mode = kind === 'mixed' ? ['front', 'forward', 'crowd', 'inside', 'delete'][Math.floor(r() * 5)] : kind
  if (mode === 'front') text.insert(0, 'ab')
  else if (mode === 'forward') text.insert(Math.min(text.length, 10 + typed), 'c')
  else if (mode === 'crowd') text.insert(Math.min(text.length, 10 + Math.floor(r() * (text.length - 40))), 'f')
  else if (mode === 'inside') text.insert(Math.floor(r() * (text.length + 1)), 'de')
  else if (text.length > 12) text.delete(Math.floor(r() * (text.length - 2)), 2)
}

for (const { name, editors, rounds, window, seed } of cases) {
  test(`${editors} editors typing at one spot, ${name}, seed ${seed}`, () => {
    const r = rng(seed)
    const base = new Y.Doc()
    base.clientID = 500000
    base.getXmlFragment('default').insert(0, [new Y.XmlText('0123456789 the page before the crowd came')])
    const start = Y.encodeStateAsUpdate(base)
    const peers = Array.from({ length: editors }, () => {
      const d = new Y.Doc()
      d.clientID = 1 + Math.floor(r() * 1000000)
      Y.applyUpdate(d, start)
      return d
    })
    const text = (d) => d.getXmlFragment('default').get(0)
    const updates = [start]
    for (let round = 0; round < rounds; round++) {
      const sent = peers.map((d) => {
        const before = Y.encodeStateVector(d)
        for (let k = 0; k < window; k++) typeInto(name, text(d), r, round * window + k)
        return Y.encodeStateAsUpdate(d, before)
      })
      peers.forEach((d, i) => sent.forEach((u, j) => { if (i !== j) Y.applyUpdate(d, u, 'remote') }))
      // each round's windows reach the server in some order of their own
      updates.push(...sent.map((u) => ({ u, k: r() })).sort((a, b) => a.k - b.k).map(({ u }) => u))
    }
    const converged = snapshot(peers[0])
    for (const p of peers) assert.deepEqual(snapshot(p), converged)

    // one by one, in the delivery order
    const full = cppApply(updates)
    assert.equal(hex(full), hex(Y.encodeStateAsUpdate(docFrom(...updates))))
    assert.deepEqual(snapshot(docFrom(full)), converged)

    // the converged state loaded in one go (the walk replayed for every item)
    const state = Y.encodeStateAsUpdate(peers[0])
    assert.equal(hex(cppApply([state])), hex(state))
    // and loaded twice in one process, then applied again on top of itself
    assert.equal(hex(cppApply([state, full, state])), hex(Y.encodeStateAsUpdate(docFrom(state, full, state))))
  })
}
