// Every fixture made by Yjs goes through the C++ library and back.
import { test } from 'node:test'
import {
  Y, assert, cppApply, cppStateVector, cppSince, cppMerge, cppDiff, cppTree, docFrom, snapshot, hex, svEntries, xmlTree
} from './helpers.mjs'
import { buildFixtures } from './fixtures.mjs'

const fixtures = buildFixtures()

for (const fx of fixtures) {
  const full = Y.encodeStateAsUpdate(fx.doc)
  const expected = snapshot(docFrom(full))

  test(`${fx.name}: decode and encode round-trip to Yjs's own bytes`, () => {
    const cpp = cppApply([full])
    // A Yjs document (gc on) loading the same update writes the same bytes.
    const yjsBytes = Y.encodeStateAsUpdate(docFrom(full))
    assert.equal(hex(cpp), hex(yjsBytes))
    // and the C++ state is a fixed point
    assert.equal(hex(cppApply([cpp])), hex(cpp))
  })

  test(`${fx.name}: C++ state loads in Yjs to the same content and state vector`, () => {
    const cpp = cppApply([full])
    const loaded = docFrom(cpp)
    assert.deepEqual(snapshot(loaded), expected)
    assert.deepEqual(svEntries(Y.encodeStateVector(loaded)), svEntries(Y.encodeStateVector(fx.doc)))
    assert.deepEqual(svEntries(cppStateVector([full])), svEntries(Y.encodeStateVector(fx.doc)))
  })

  test(`${fx.name}: incremental updates applied one by one give the same state`, () => {
    const cpp = cppApply(fx.updates)
    assert.deepEqual(snapshot(docFrom(cpp)), expected)
    assert.equal(hex(cpp), hex(Y.encodeStateAsUpdate(docFrom(...fx.updates))))
  })

  test(`${fx.name}: C++ diffs bring a Yjs peer up to date`, () => {
    for (const k of [0, 1, Math.floor(fx.updates.length / 2), fx.updates.length - 1]) {
      const peer = docFrom(...fx.updates.slice(0, k))
      const sv = Y.encodeStateVector(peer)
      const since = cppSince([full], sv)
      Y.applyUpdate(peer, since)
      assert.deepEqual(snapshot(peer), expected, `document diff from update ${k}`)
      const peer2 = docFrom(...fx.updates.slice(0, k))
      Y.applyUpdate(peer2, cppDiff(full, sv))
      assert.deepEqual(snapshot(peer2), expected, `update diff from update ${k}`)
      // Yjs's own diff of the same update and ours carry the same structs.
      assert.deepEqual(snapshot(docFrom(...fx.updates.slice(0, k), Y.diffUpdate(full, sv))), expected)
    }
  })

  test(`${fx.name}: C++ merge_updates equals Yjs mergeUpdates`, () => {
    const ours = cppMerge(fx.updates)
    const theirs = Y.mergeUpdates(fx.updates)
    const a = docFrom(ours)
    const b = docFrom(theirs)
    assert.deepEqual(snapshot(a), snapshot(b))
    assert.deepEqual(snapshot(a), expected)
    assert.deepEqual(svEntries(Y.encodeStateVector(a)), svEntries(Y.encodeStateVector(b)))
    // Merging in reverse order and with duplicates changes nothing.
    const messy = [...fx.updates].reverse().concat(fx.updates.slice(0, 2))
    assert.deepEqual(snapshot(docFrom(cppMerge(messy))), expected)
  })

  test(`${fx.name}: read API sees the same XML tree as Yjs`, () => {
    const tree = cppTree([full])
    const d = docFrom(full)
    assert.deepEqual(tree, xmlTree(d.getXmlFragment('default')))
  })
}


test('an empty document encodes as 00 00 and an empty state vector as 00', () => {
  assert.equal(hex(cppApply([])), '0000')
  assert.equal(hex(cppStateVector([])), '00')
  assert.equal(hex(cppApply([new Uint8Array([0, 0])])), '0000')
})
