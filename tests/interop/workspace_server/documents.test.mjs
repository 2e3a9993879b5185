// Page documents: differences against a state vector, the whole document,
// restores with a new epoch, and the document views of the state route.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { useServer, uuid, b64, pageCreate, pageDocument, paragraphsDoc, push } from './testkit.mjs'

const srv = useServer()

const docPath = (id, sv) => `/api/sync/v1/pages/${id}/document${sv === undefined ? '' : `?state_vector=${encodeURIComponent(sv)}`}`

test('a document reply brings a partial yjs client level and is AAA= against the full state vector', async () => {
  const s = srv.s
  const a = await s.account()
  const server = paragraphsDoc(['one', 'two'], 100)
  const { id, epoch } = await s.control('POST', 'pages', { owner: a.userId, document: b64(Y.encodeStateAsUpdate(server)) })
  // The client holds the first two paragraphs; the server then gets a third.
  const client = new Y.Doc()
  Y.applyUpdate(client, Y.encodeStateAsUpdate(server))
  const sv = Y.encodeStateVector(server)
  server.getXmlFragment('default').insert(2, [new Y.XmlElement('paragraph')])
  server.getXmlFragment('default').get(2).insert(0, [new Y.XmlText('three')])
  await s.control('POST', 'document', { page_id: id, update: b64(Y.encodeStateAsUpdate(server, sv)) })

  const res = await s.call('GET', docPath(id, b64(Y.encodeStateVector(client))), { token: a.token })
  assert.equal(res.status, 200)
  assert.equal(res.json.epoch, epoch)
  const diff = Buffer.from(res.json.update, 'base64')
  assert.ok(diff.length < Y.encodeStateAsUpdate(server).length)
  Y.applyUpdate(client, diff)
  assert.equal(client.getXmlFragment('default').toString(), server.getXmlFragment('default').toString())

  const none = await s.call('GET', docPath(id, b64(Y.encodeStateVector(client))), { token: a.token })
  assert.equal(none.json.update, 'AAA=')
  // An empty state vector asks for the whole document; so does the query-less form after it.
  for (const path of [docPath(id, ''), docPath(id)]) {
    const whole = await s.call('GET', path, { token: a.token })
    const fresh = new Y.Doc()
    Y.applyUpdate(fresh, Buffer.from(whole.json.update, 'base64'))
    assert.equal(fresh.getXmlFragment('default').toString(), server.getXmlFragment('default').toString(), path)
  }
  const state = await s.state()
  assert.equal(state.items[0].document.text, 'one\ntwo\nthree')
  assert.equal(state.items[0].revision.toString(), '1')
})

test('a page without a document, an unknown page and a page out of sight answer 404', async () => {
  const s = srv.s
  const a = await s.account('Ada')
  const b = await s.account('Bob')
  const bare = uuid()
  await push(s, a.token, [pageCreate(bare)])
  const { id: hidden } = await s.control('POST', 'pages', { owner: b.userId, document: b64(Y.encodeStateAsUpdate(paragraphsDoc(['x']))) })
  for (const id of [bare, uuid(), hidden]) {
    const res = await s.call('GET', docPath(id, ''), { token: a.token })
    assert.equal(res.status, 404, id)
    assert.equal(typeof res.json.error, 'string')
  }
})

test('a restore gives a new epoch and the replaced document; an old-epoch push is then refused', async () => {
  const s = srv.s
  const a = await s.account()
  const pageId = uuid()
  const created = await push(s, a.token, [pageCreate(pageId)])
  const epoch = created.json.results[0].epoch
  const local = paragraphsDoc(['mine'])
  const sent = await push(s, a.token, [pageDocument(pageId, epoch, Y.encodeStateAsUpdate(local))])
  assert.equal(sent.json.results[0].epoch, epoch)
  const restored = await s.control('POST', 'restore', { page_id: pageId, document: b64(Y.encodeStateAsUpdate(paragraphsDoc(['old']))) })
  assert.notEqual(restored.epoch, epoch)
  const res = await s.call('GET', docPath(pageId, b64(Y.encodeStateVector(local))), { token: a.token })
  assert.equal(res.json.epoch, restored.epoch)
  const whole = await s.call('GET', docPath(pageId), { token: a.token })
  const doc = new Y.Doc()
  Y.applyUpdate(doc, Buffer.from(whole.json.update, 'base64'))
  assert.equal(doc.getXmlFragment('default').toString(), '<paragraph>old</paragraph>')
  const stale = await push(s, a.token, [pageDocument(pageId, epoch, Y.encodeStateAsUpdate(local))])
  assert.equal(stale.json.results[0].status, 'rejected')
})

test('document requests the client must not make are violations', async () => {
  const s = srv.s
  const a = await s.account()
  const { id } = await s.control('POST', 'pages', { owner: a.userId, document: b64(Y.encodeStateAsUpdate(paragraphsDoc(['x']))) })
  const { id: other } = await s.control('POST', 'pages', { owner: a.userId, document: b64(Y.encodeStateAsUpdate(paragraphsDoc(['y']))) })
  const cases = [
    // path, status, violation rules
    [docPath(id), 200, ['document']],
    [docPath(other, ''), 200, []],
    [docPath(id), 200, ['document']],
    [docPath(other), 200, []],
    [docPath(other), 200, ['document']],
    [`/api/sync/v1/pages/${id}/document?state_vector=AA-_`, 400, ['document']],
    [`/api/sync/v1/pages/${id}/document?state_vector=${encodeURIComponent('AAEC')}`, 400, ['document']],
    [`/api/sync/v1/pages/${id}/document?state_vector=AQ%3D%3D`, 400, ['document']]
  ]
  for (const [path, status, rules] of cases) {
    const res = await s.call('GET', path, { token: a.token })
    assert.equal(res.status, status, path)
    assert.deepEqual((await s.takeViolations()).map((v) => v.rule), rules, path)
  }
})
