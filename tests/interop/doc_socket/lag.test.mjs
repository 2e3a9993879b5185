// An editor that stops reading falls behind the room; once more than 256
// events wait for it, it gets the whole stored document once and then the
// events that are still kept.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { startServer, createPage, Editor } from './helpers.mjs'

let srv
before(async () => { srv = await startServer() })
after(async () => { await srv.stop() })

test('a reader more than 256 events behind receives one whole-state message and goes on', async () => {
  const page = createPage(srv)
  const writer = new Editor(srv, page)
  const slow = new Editor(srv, page)
  await writer.ready()
  await slow.ready()
  // Stop reading: the kernel's buffers fill, the server's writes to this
  // session stall and the room's events pile up behind it.
  slow.ws._socket.pause()

  // Big updates that keep the document small: each replaces the last value.
  const value = 'x'.repeat(64 * 1024)
  const count = 700
  const map = writer.doc.getMap('m')
  for (let i = 0; i < count; i++) {
    map.set('big', `${i}:${value}`)
    if (i % 50 === 49) await writer.flush()
  }
  await writer.flush()
  const final = map.get('big')
  slow.ws._socket.resume()
  await slow.until(() => slow.doc.getMap('m').get('big') === final, 30000, 'the final value')

  const me = writer.doc.clientID
  const firstTo = Y.parseUpdateMeta(writer.sent[0]).to.get(me)
  const wholeStates = slow.binaries().slice(1).filter((u) => {
    const meta = Y.parseUpdateMeta(u)
    return (meta.from.get(me) ?? 0) === 0 && (meta.to.get(me) ?? 0) > firstTo
  })
  assert.equal(wholeStates.length, 1)
  // It went on with the kept events instead of receiving everything.
  assert.ok(slow.binaries().length < count + 1, `${slow.binaries().length} binary messages`)
  assert.ok(slow.binaries().length > 2)
  assert.equal(slow.ws.readyState, slow.ws.OPEN)
  writer.close(); slow.close()
})
