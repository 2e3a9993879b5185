// Several editors typing at once converge with each other and with the
// store; content stored behind the room's back reaches the editors; moving
// the page to the trash resets its sessions.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { startServer, createPage, storedState, Editor, docFromState, contentOf, sleep, rng } from './helpers.mjs'

let srv
before(async () => { srv = await startServer() })
after(async () => { await srv.stop() })

const pieces = ['a', 'hello ', '😀', '👩‍👩‍👧', 'ß', '中文', ' ', '\n', 'é']

function randomEdit (ed, rand) {
  const text = ed.doc.getText('t')
  const frag = ed.doc.getXmlFragment('default')
  const r = rand()
  if (r < 0.45 || text.length === 0) {
    text.insert(Math.floor(rand() * (text.length + 1)), pieces[Math.floor(rand() * pieces.length)])
  } else if (r < 0.7) {
    const at = Math.floor(rand() * text.length)
    text.delete(at, Math.min(text.length - at, 1 + Math.floor(rand() * 3)))
  } else if (r < 0.9 || frag.length === 0) {
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText(pieces[Math.floor(rand() * pieces.length)] + 'p')])
    frag.insert(Math.floor(rand() * (frag.length + 1)), [p])
  } else {
    frag.delete(Math.floor(rand() * frag.length), 1)
  }
}

async function converged (editors, ms = 20000) {
  const deadline = Date.now() + ms
  for (;;) {
    const first = JSON.stringify(contentOf(editors[0].doc))
    if (editors.every((e) => JSON.stringify(contentOf(e.doc)) === first)) return
    if (Date.now() > deadline) throw new Error('the editors did not converge')
    await sleep(20)
  }
}

test('five editors typing concurrently, emoji included, converge with the store and the merge of all updates', async () => {
  const page = createPage(srv)
  const editors = Array.from({ length: 5 }, () => new Editor(srv, page))
  await Promise.all(editors.map((e) => e.ready()))
  await Promise.all(editors.map(async (ed, i) => {
    const rand = rng(1000 + i)
    for (let n = 0; n < 60; n++) {
      randomEdit(ed, rand)
      if (rand() < 0.3) await sleep(Math.floor(rand() * 4))
    }
    await ed.flush()
  }))
  await converged(editors)

  const stored = docFromState(storedState(srv, page))
  const merged = docFromState(Y.mergeUpdates(editors.flatMap((e) => e.sent)))
  const want = contentOf(editors[0].doc)
  assert.deepEqual(contentOf(stored), want)
  assert.deepEqual(contentOf(merged), want)
  assert.ok(want.text.length > 0)
  // Nothing is left pending: every editor's state vector is the store's.
  const sv = Y.encodeStateVector(stored)
  for (const e of editors) assert.deepEqual(Y.encodeStateVector(e.doc), sv)
  for (const e of editors) e.close()
})

test('content stored without being relayed reaches the editors with the next save', async () => {
  const page = createPage(srv)
  const a = new Editor(srv, page)
  const b = new Editor(srv, page)
  await a.ready()
  await b.ready()
  // What the sync cycle does when it stores a server document: into the
  // store, but not (yet) published to the room.
  const server = new Y.Doc()
  const p = new Y.XmlElement('paragraph')
  p.insert(0, [new Y.XmlText('from the server')])
  server.getXmlFragment('default').insert(0, [p])
  srv.tool('store-update', page, Buffer.from(Y.encodeStateAsUpdate(server)).toString('base64'))

  a.paragraph('from a')
  await a.flush()
  const want = (d) => d.getXmlFragment('default').toString().includes('from the server')
  await b.until(() => want(b.doc), 10000, 'the server content at b')
  await a.until(() => want(a.doc), 10000, 'the server content at a')
  await b.until(() => b.doc.getXmlFragment('default').toString().includes('from a'), 10000, 'the update of a')
  assert.deepEqual(contentOf(a.doc), contentOf(b.doc))
  assert.deepEqual(contentOf(docFromState(storedState(srv, page))), contentOf(a.doc))
  a.close(); b.close()
})

test('moving the page to the trash resets its sessions', async (t) => {
  const page = createPage(srv)
  const a = new Editor(srv, page)
  const b = new Editor(srv, page)
  await a.ready()
  await b.ready()
  const res = await srv.api('DELETE', `/api/pages/${page}`)
  if (res.status === 501) {
    // The trash endpoint lands with the pages API; the reset itself is
    // covered in-process (tests/local/doc_socket_test.cpp).
    t.skip('DELETE /api/pages/{id} is not built on this branch')
    a.close(); b.close()
    return
  }
  assert.equal(res.status, 204)
  for (const e of [a, b]) {
    const info = await e.closed
    assert.deepEqual(e.received.at(-1), { type: 'reset' })
    assert.notEqual(info.code, 1008)
  }
})
