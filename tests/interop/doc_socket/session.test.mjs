// Editors on one page through /api/pages/{id}/sync: the opening messages,
// saving, relaying, the save barrier and the updates the server refuses.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { startServer, createPage, storedState, docOps, Editor, docFromState, contentOf, sleep } from './helpers.mjs'

let srv
before(async () => { srv = await startServer() })
after(async () => { await srv.stop() })

test('a new page opens with 00 00, then presence; a saved paragraph reaches the store and the outline', async () => {
  const page = createPage(srv)
  const ed = new Editor(srv, page)
  await ed.ready()
  assert.deepEqual(ed.received[0], new Uint8Array([0, 0]))
  assert.deepEqual(ed.received[1], { peers: [], type: 'presence' })
  // The first ping is due at once.
  await ed.until(() => ed.pings > 0, 5000, 'the first ping')
  const before = Number(srv.tool('updated-at', page))
  await sleep(5)

  ed.paragraph('hello')
  const id = crypto.randomUUID()
  await ed.flush(id)
  const ack = ed.texts().find((m) => m.type === 'flush_ack')
  assert.deepEqual(ack, { request_id: id, type: 'flush_ack' })

  assert.equal(srv.tool('text', page), 'hello')
  assert.ok(Number(srv.tool('updated-at', page)) > before)
  const stored = docFromState(storedState(srv, page))
  assert.deepEqual(contentOf(stored), contentOf(ed.doc))
  // Standalone: nothing is queued for a server.
  assert.deepEqual(docOps(srv), [])

  const res = await srv.api('GET', `/api/pages/${page}`)
  if (res.status !== 501) {
    assert.equal(res.status, 200)
    const body = await res.json()
    assert.ok(JSON.stringify(body.document.content).includes('hello'), JSON.stringify(body.document))
  }
  ed.close()
})

test('a second editor receives the same update bytes; the sender gets nothing back', async () => {
  const page = createPage(srv)
  const a = new Editor(srv, page)
  const b = new Editor(srv, page)
  await a.ready()
  await b.ready()
  a.paragraph('from a')
  await a.flush()
  await b.until((r) => r.filter((m) => m instanceof Uint8Array).length >= 2, 10000, 'the relayed update')
  assert.deepEqual(b.binaries()[1], a.sent[0])
  // A barrier on b after the relay: had a received its own update, it
  // would have come before this ack.
  await b.flush()
  await a.flush()
  assert.equal(a.binaries().length, 1)
  assert.deepEqual(contentOf(b.doc), contentOf(a.doc))
  a.close(); b.close()
})

test('the barrier echoes the request id as written; a bad one ends the session', async (t) => {
  const page = createPage(srv)
  const upper = new Editor(srv, page)
  await upper.ready()
  const id = crypto.randomUUID().toUpperCase()
  await upper.flush(id)
  // Other text messages are ignored.
  upper.ws.send('not json')
  upper.ws.send(JSON.stringify({ type: 'presence' }))
  upper.ws.send(JSON.stringify({ type: 'flush_ack', request_id: id }))
  const braced = `{${crypto.randomUUID()}}`
  await upper.flush(braced)
  upper.close()

  const cases = [
    ['missing', { type: 'flush' }],
    ['a number', { type: 'flush', request_id: 7 }],
    ['65 bytes', { type: 'flush', request_id: crypto.randomUUID() + 'x'.repeat(29) }],
    ['not a UUID', { type: 'flush', request_id: 'hello' }]
  ]
  for (const [name, msg] of cases) {
    await t.test(name, async () => {
      const ed = new Editor(srv, page)
      await ed.ready()
      ed.ws.send(JSON.stringify(msg))
      const info = await ed.closed
      assert.deepEqual(ed.received.at(-1), { type: 'reset' })
      assert.deepEqual(info, { code: 1008, reason: 'The save barrier requires a UUID request ID' })
    })
  }
})

test('garbage and an empty binary message end the session and save nothing', async (t) => {
  for (const [name, bytes] of [['garbage', new Uint8Array([0xff, 0x13, 0x37, 1, 2, 3])], ['empty', new Uint8Array(0)]]) {
    await t.test(name, async () => {
      const page = createPage(srv)
      const ed = new Editor(srv, page)
      await ed.ready()
      ed.paragraph('kept')
      await ed.flush()
      // Compared by content: a compaction may write the same document anew.
      const state = contentOf(docFromState(storedState(srv, page)))
      const stamp = srv.tool('updated-at', page)
      ed.ws.send(bytes)
      const info = await ed.closed
      assert.deepEqual(ed.received.at(-1), { type: 'reset' })
      assert.deepEqual(info, { code: 1008, reason: 'Unable to save the document update' })
      assert.deepEqual(contentOf(docFromState(storedState(srv, page))), state)
      assert.equal(srv.tool('updated-at', page), stamp)
      assert.equal(srv.tool('text', page), 'kept')
    })
  }
})

test('a page below permission 3 relays and acknowledges but refuses updates', async () => {
  const page = createPage(srv)
  const writer = new Editor(srv, page)
  await writer.ready()
  srv.tool('permission', page, 2)
  const reader = new Editor(srv, page)
  await reader.ready()
  // The level read at the upgrade holds for the whole session.
  srv.tool('permission', page, 4)
  writer.paragraph('still relayed')
  await writer.flush()
  await reader.until((r) => r.filter((m) => m instanceof Uint8Array).length >= 2, 10000, 'the relayed update')
  await reader.flush()
  const state = contentOf(docFromState(storedState(srv, page)))
  reader.paragraph('refused')
  const info = await reader.closed
  assert.deepEqual(reader.received.at(-1), { type: 'reset' })
  assert.deepEqual(info, { code: 1008, reason: 'You can only read this page' })
  assert.deepEqual(contentOf(docFromState(storedState(srv, page))), state)
  writer.close()
})

test('in server mode the updates of a page fold into one unsent page.document operation', async () => {
  const s2 = await startServer()
  try {
    const page = createPage(s2)
    s2.tool('connect')
    const ed = new Editor(s2, page)
    await ed.ready()
    ed.paragraph('one')
    ed.paragraph('two')
    ed.doc.getText('t').insert(0, 'three')
    await ed.flush()
    const ops = docOps(s2).filter((o) => o.entity_id === page)
    assert.equal(ops.length, 1)
    assert.equal(ops[0].op, 'page.document')
    assert.equal(ops[0].sent, 0)
    const payload = JSON.parse(ops[0].payload)
    const fromOutbox = docFromState(null)
    Y.applyUpdate(fromOutbox, new Uint8Array(Buffer.from(payload.update, 'base64')))
    assert.deepEqual(contentOf(fromOutbox), contentOf(ed.doc))
    ed.close()
  } finally {
    await s2.stop()
  }
})

test('a message above 524,288 bytes ends the session', async () => {
  const page = createPage(srv)
  const ed = new Editor(srv, page)
  await ed.ready()
  ed.ws.send(new Uint8Array(524289))
  const info = await ed.closed
  assert.notEqual(info.code, 1000)
  assert.deepEqual(storedState(srv, page), new Uint8Array([0, 0]))
  // Exactly the limit is read (and refused as a document update, not as too big).
  const ok = new Editor(srv, page)
  await ok.ready()
  ok.ws.send(new Uint8Array(524288).fill(0xff))
  assert.deepEqual(await ok.closed, { code: 1008, reason: 'Unable to save the document update' })
})
