// Differential test: several Yjs clients edit concurrently; their updates
// reach the C++ document shuffled, duplicated and with dependencies late.
// The C++ state, loaded in Yjs, must equal the clients' converged document.
import { test } from 'node:test'
import { Y, assert, cppApply, cppStateVector, cppMerge, cppSince, cppTree, docFrom, snapshot, hex, svEntries, rng, xmlTree } from './helpers.mjs'

const WORDS = ['a', 'xyz', ' ', '😀', '世界', 'é', '👩‍👩‍👧', '\n', 'long words here', '🎉x', '中文字符']
const NAMES = ['paragraph', 'heading', 'bulletList', 'listItem', 'blockquote']

const allTypes = (doc) => {
  const out = { texts: [doc.getText('text')], elements: [doc.getXmlFragment('default')], maps: [doc.getMap('map')] }
  const stack = [doc.getXmlFragment('default')]
  while (stack.length) {
    const t = stack.pop()
    for (const c of t.toArray()) {
      if (c instanceof Y.XmlText) out.texts.push(c)
      else if (c instanceof Y.XmlElement) { out.elements.push(c); out.maps.push(c); stack.push(c) }
    }
  }
  return out
}

// Text as UTF-16 units, embeds counted as one unit.
const units = (t) => t.toDelta().map((op) => typeof op.insert === 'string' ? op.insert : ' ').join('')
const isHigh = (c) => c >= 0xd800 && c <= 0xdbff

const randomEdit = (doc, r, splitPairs) => {
  const pick = (arr) => arr[Math.floor(r() * arr.length)]
  // Unless asked to, never cut a surrogate pair: Yjs peers do not converge then.
  const snap = (t, pos) => (!splitPairs && pos > 0 && isHigh(units(t).charCodeAt(pos - 1)) ? pos - 1 : pos)
  const word = () => pick(WORDS) + (r() < 0.3 ? pick(WORDS) : '')
  const { texts, elements } = allTypes(doc)
  const op = r()
  if (op < 0.35) {
    const t = pick(texts)
    const attrs = r() < 0.3 ? (r() < 0.3 ? { link: 'https://x' } : { bold: r() < 0.5 ? true : null }) : undefined
    t.insert(snap(t, Math.floor(r() * (t.length + 1))), word(), attrs)
  } else if (op < 0.5) {
    const t = pick(texts)
    if (t.length > 0) {
      const at = snap(t, Math.floor(r() * t.length))
      const end = snap(t, Math.min(t.length, at + 1 + Math.floor(r() * 4)))
      if (end > at) t.delete(at, end - at)
    }
  } else if (op < 0.58) {
    const t = pick(texts)
    if (t.length > 0) {
      const at = snap(t, Math.floor(r() * t.length))
      const end = snap(t, Math.min(t.length, at + 3))
      if (end > at) t.format(at, end - at, { italic: r() < 0.5 ? true : null })
    }
  } else if (op < 0.75) {
    const parent = pick(elements)
    const el = new Y.XmlElement(pick(NAMES))
    if (r() < 0.5) el.setAttribute('level', String(Math.floor(r() * 3)))
    el.insert(0, [new Y.XmlText(word())])
    if (r() < 0.3) el.insert(1, [new Y.XmlElement('paragraph')])
    parent.insert(Math.floor(r() * (parent.length + 1)), [r() < 0.2 ? new Y.XmlText(word()) : el])
  } else if (op < 0.83) {
    const parent = pick(elements)
    if (parent.length > 0) parent.delete(Math.floor(r() * parent.length), 1)
  } else if (op < 0.9) {
    const el = pick(elements)
    if (el instanceof Y.XmlElement) {
      if (r() < 0.7) el.setAttribute(pick(['align', 'level', 'id']), word())
      else el.removeAttribute(pick(['align', 'level', 'id']))
    }
  } else {
    const m = doc.getMap('map')
    const k = pick(['k1', 'k2', 'k3'])
    if (r() < 0.75) m.set(k, r() < 0.5 ? word() : { n: Math.floor(r() * 100), f: r() })
    else m.delete(k)
  }
}

const sync = (a, b) => {
  Y.applyUpdate(a, Y.encodeStateAsUpdate(b, Y.encodeStateVector(a)), 'remote')
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a, Y.encodeStateVector(b)), 'remote')
}

const scenario = (seed, splitPairs) => {
  const r = rng(seed)
  const peers = [1, 2, 3, 4].map((i) => {
    const d = new Y.Doc()
    d.clientID = seed * 10 + i
    return d
  })
  const updates = []
  for (const p of peers) p.on('update', (u, origin) => { if (origin !== 'remote') updates.push(u) })
  for (let step = 0; step < 120; step++) {
    const p = peers[Math.floor(r() * peers.length)]
    // several edits in one transaction now and then
    if (r() < 0.2) p.transact(() => { randomEdit(p, r, splitPairs); randomEdit(p, r, splitPairs) })
    else randomEdit(p, r, splitPairs)
    if (r() < 0.15) sync(p, peers[Math.floor(r() * peers.length)])
  }
  for (const a of peers) for (const b of peers) if (a !== b) sync(a, b)
  return { r, peers, updates }
}

// Shuffled, some twice, and a few held back so that others arrive before
// what they depend on.
const deliveryOrder = (updates, r) => {
  const order = updates.map((u, i) => ({ u, k: r() }))
  order.sort((a, b) => a.k - b.k)
  const late = []
  const out = []
  for (const { u } of order) {
    if (r() < 0.1) late.push(u)
    else out.push(u)
    if (r() < 0.1) out.push(u)
  }
  return { early: out, late }
}

const cases = [1, 2, 3, 4, 5, 6].map((seed) => ({ seed, splitPairs: false }))
  .concat([7, 8, 9].map((seed) => ({ seed, splitPairs: true })))

for (const { seed, splitPairs } of cases) {
  test(`random concurrent edits, seed ${seed}${splitPairs ? ', cutting surrogate pairs' : ''}`, () => {
    const { r, peers, updates } = scenario(seed, splitPairs)
    const converged = snapshot(peers[0])
    if (!splitPairs) for (const p of peers) assert.deepEqual(snapshot(p), converged)

    const { early, late } = deliveryOrder(updates, r)
    // With part of the updates missing, the C++ state (pending included)
    // still matches a Yjs document fed the same bytes in the same order.
    const partial = cppApply(early)
    const yPartial = docFrom(...early)
    assert.deepEqual(snapshot(docFrom(partial)), snapshot(docFrom(Y.encodeStateAsUpdate(yPartial))))
    assert.equal(hex(partial), hex(Y.encodeStateAsUpdate(yPartial)))

    const all = [...early, ...late]
    const full = cppApply(all)
    const loaded = docFrom(full)
    // Yjs replaces both halves of a surrogate pair cut by a split with U+FFFD,
    // and which pairs get cut depends on the order updates arrive in; where
    // that happened, only a Yjs document fed the same order is a reference.
    if (!splitPairs) assert.deepEqual(snapshot(loaded), converged)
    assert.deepEqual(snapshot(loaded), snapshot(docFrom(...all)))
    assert.deepEqual(svEntries(Y.encodeStateVector(loaded)), svEntries(Y.encodeStateVector(peers[0])))
    assert.deepEqual(svEntries(cppStateVector(all)), svEntries(Y.encodeStateVector(peers[0])))
    // the pending state, re-applied from its own encoding, continues the same way
    const resumed = cppApply([partial, ...late])
    assert.deepEqual(snapshot(docFrom(resumed)), snapshot(docFrom(Y.encodeStateAsUpdate(yPartial), ...late)))
    assert.deepEqual(svEntries(cppStateVector([resumed])), svEntries(Y.encodeStateVector(peers[0])))
    // the bytes equal what Yjs itself writes after the same deliveries
    assert.equal(hex(full), hex(Y.encodeStateAsUpdate(docFrom(...all))))

    // the read API sees the tree Yjs sees
    assert.deepEqual(cppTree(all), xmlTree(loaded.getXmlFragment('default')))

    // merging the same messy delivery without a document, in C++ and in Yjs
    const merged = cppMerge(all)
    assert.deepEqual(snapshot(docFrom(merged)), snapshot(docFrom(Y.mergeUpdates(all))))
    assert.deepEqual(svEntries(Y.encodeStateVector(docFrom(merged))), svEntries(Y.encodeStateVector(peers[0])))
    // a peer that saw only the early part catches up from the C++ diff
    const peer = docFrom(...early)
    Y.applyUpdate(peer, cppSince(all, Y.encodeStateVector(peer)))
    assert.deepEqual(snapshot(peer), snapshot(loaded))
  })
}
