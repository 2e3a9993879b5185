// The push: the conflict rule, idempotency, refusals, epochs and clocks in
// the answers, and what a snapshot shows afterwards.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import {
  useServer, uuid, hlc, LATE, EARLY, pageCreate, pageUpdate, pageTrash, pageDocument, databaseCreate,
  databaseUpdate, recordCreate, recordSet, commentCreate, commentUpdate, commentDelete, paragraphsDoc, push, pullAll
} from './testkit.mjs'

const srv = useServer()
const HLC = /^\d{13}\.\d{5}\.[0-9a-f]{32}$/

async function seededPage (s, a) {
  const pageId = uuid()
  const res = await push(s, a.token, [pageCreate(pageId, { title: 'Start' })])
  return { pageId, epoch: res.json.results[0].epoch }
}

const find = (changes, id) => changes.find((c) => c.id === id)

test('a later clock is applied and the pull gives back exactly the value and clock text sent', async () => {
  const s = srv.s
  const a = await s.account()
  const { pageId } = await seededPage(s, a)
  const dbId = uuid()
  const recordId = uuid()
  const rowPage = uuid()
  await push(s, a.token, [databaseCreate(dbId, pageId), recordCreate(recordId, dbId, rowPage)])
  // Numbers travel as their text: 1.0 stays 1.0, and a value beyond 64 bits survives.
  const raw = `{"changes":[{"field":"title","hlc":"${LATE(1)}","id":"${uuid()}","op":"page.update","page_id":"${pageId}","value":"Later"},` +
    `{"field":"n","hlc":"${LATE(2)}","id":"${uuid()}","op":"record.set","record_id":"${recordId}","value":[1.0,123456789012345678901234567890,{"__proto__":1}]}]}`
  const res = await s.call('POST', '/api/sync/v1/push', { token: a.token, raw, headers: { 'Content-Type': 'application/json' } })
  assert.deepEqual(res.json.results.map((r) => r.status), ['applied', 'applied'])
  const { changes } = await pullAll(s, a.token)
  assert.equal(find(changes, pageId).data.title, 'Later')
  assert.equal(find(changes, pageId).data.clocks.title, LATE(1))
  assert.equal(find(changes, recordId).data.clocks['p:n'], LATE(2))
  const pulled = await s.call('GET', '/api/sync/v1/pull?limit=500&cursor=', { token: a.token })
  assert.ok(pulled.text.includes('"properties":{"n":[1.0,123456789012345678901234567890,{"__proto__":1}]}'), pulled.text)
})

test('an earlier clock is superseded with the current value and clock; the same clock and value count as applied', async () => {
  const s = srv.s
  const a = await s.account()
  const { pageId } = await seededPage(s, a)
  const cases = [
    // sent clock, sent value, expected status, expected title afterwards
    [LATE(5), 'Five', 'applied', 'Five'],
    [LATE(3), 'Three', 'superseded', 'Five'],
    [LATE(5), 'Five', 'applied', 'Five'],
    [LATE(5), 'Other', 'superseded', 'Five'],
    [LATE(6), 'Six', 'applied', 'Six']
  ]
  for (const [clock, value, status, after] of cases) {
    const res = await push(s, a.token, [pageUpdate(pageId, 'title', value, clock)])
    const r = res.json.results[0]
    assert.equal(r.status, status, `${value} at ${clock}`)
    if (status === 'superseded') {
      assert.equal(r.current.value, after)
      assert.equal(r.current.hlc, after === 'Five' ? LATE(5) : LATE(6))
    } else {
      assert.equal(r.current, undefined)
    }
    const page = find((await pullAll(s, a.token)).changes, pageId)
    assert.equal(page.data.title, after)
  }
  // A client clock earlier than the server's own stamp of the creation is superseded too.
  const res = await push(s, a.token, [pageUpdate(pageId, 'icon', '🙂', EARLY())])
  assert.equal(res.json.results[0].status, 'superseded')
  assert.equal(res.json.results[0].current.value, '📄')
  assert.match(res.json.results[0].current.hlc, HLC)
})

test('a change sent again after a newer edit gets its first answer and changes nothing', async () => {
  const s = srv.s
  const a = await s.account()
  const { pageId, epoch } = await seededPage(s, a)
  const first = pageUpdate(pageId, 'title', 'First', LATE(1))
  const creation = pageCreate(uuid(), { title: 'Made' })
  const r1 = await push(s, a.token, [first, creation])
  await s.control('POST', 'edit', { id: pageId, field: 'title', value: 'Newer' })
  await push(s, a.token, [pageTrash(pageId)])
  const r2 = await push(s, a.token, [first, creation])
  assert.deepEqual(r2.json.results, r1.json.results)
  assert.equal(r2.json.results[1].status, 'applied')
  const { changes } = await pullAll(s, a.token)
  assert.equal(find(changes, pageId).data.title, 'Newer')
  assert.equal(find(changes, pageId).data.trashed, true)
  assert.equal(find(changes, pageId).data.document_epoch, epoch)
})

test('every refusal is "rejected" with a reason, never superseded, and applies nothing', async () => {
  const s = srv.s
  const a = await s.account('Ada')
  const b = await s.account('Bob')
  const { pageId, epoch } = await seededPage(s, a)
  const readOnly = uuid()
  const commentOnly = uuid()
  await push(s, a.token, [pageCreate(readOnly, { parent: pageId }), pageCreate(commentOnly, { parent: pageId })])
  await s.control('POST', 'permission', { page_id: readOnly, user_id: b.userId, level: 1 })
  await s.control('POST', 'permission', { page_id: commentOnly, user_id: b.userId, level: 2 })
  const dbId = uuid()
  await push(s, a.token, [databaseCreate(dbId, commentOnly)])
  const docPage = uuid()
  await push(s, a.token, [pageCreate(docPage)])
  const good = Y.encodeStateAsUpdate(paragraphsDoc(['one'], 1))
  const first = await push(s, a.token, [pageDocument(docPage, null, good)])
  assert.equal(first.json.results[0].status, 'applied')
  // An update that builds on content the server does not have.
  const later = paragraphsDoc(['x'], 2)
  const sv = Y.encodeStateVector(later)
  later.getXmlFragment('default').insert(1, [new Y.XmlElement('paragraph')])
  const dangling = Y.encodeStateAsUpdate(later, sv)
  const existingComment = uuid()
  await push(s, a.token, [commentCreate(existingComment, pageId)])

  const cases = [
    ['an edit below permission 3', b, pageUpdate(commentOnly, 'title', 'x', LATE())],
    ['a trash below permission 3', b, pageTrash(commentOnly)],
    ['a child page below permission 3', b, pageCreate(uuid(), { parent: commentOnly })],
    ['a database edit below permission 3', b, databaseUpdate(dbId, 'title', 'x', LATE())],
    ['a record below permission 3', b, recordCreate(uuid(), dbId, uuid())],
    ['a comment below permission 2', b, commentCreate(uuid(), readOnly)],
    ['a document below permission 3', b, pageDocument(commentOnly, null, good)],
    ['an unknown parent', a, pageCreate(uuid(), { parent: uuid() })],
    ['an unknown page', a, pageUpdate(uuid(), 'title', 'x', LATE())],
    ['an unknown page of a comment', a, commentCreate(uuid(), uuid())],
    ['an unknown database', a, recordCreate(uuid(), uuid(), uuid())],
    ['an unknown database of an edit', a, databaseUpdate(uuid(), 'title', 'x', LATE())],
    ['an unknown record', a, recordSet(uuid(), 'p', 1, LATE())],
    ['a document of another epoch', a, pageDocument(docPage, uuid(), good)],
    ['a document that is not Base64', a, { ...pageDocument(docPage, null, good), update: '%%%' }],
    ['a document update that is no Yjs update', a, pageDocument(docPage, null, Buffer.from('not yjs at all'))],
    ['a document update whose base is missing', a, pageDocument(docPage, null, dangling)],
    ['a page that exists', a, pageCreate(pageId)],
    ['a database that exists', a, databaseCreate(dbId, pageId)],
    ['a comment that exists', a, commentCreate(existingComment, pageId)]
  ]
  const before = await s.state()
  for (const [name, who, change] of cases) {
    const res = await push(s, who.token, [change])
    const r = res.json.results[0]
    assert.equal(r.id, change.id, name)
    assert.equal(r.status, 'rejected', name)
    assert.equal(typeof r.reason, 'string', name)
  }
  const afterState = await s.state()
  assert.equal(String(afterState.log_length), String(before.log_length))
  const doc = afterState.items.find((i) => i.id === docPage).document
  assert.equal(doc.text, 'one')
  assert.equal(epoch.length, 36)
})

test('epoch in the answers of page.create, record.create and page.document; server_hlc in every reply', async () => {
  const s = srv.s
  const a = await s.account()
  const pageId = uuid()
  const dbId = uuid()
  const recordId = uuid()
  const rowPage = uuid()
  const res = await push(s, a.token, [
    pageCreate(pageId), databaseCreate(dbId, pageId), recordCreate(recordId, dbId, rowPage, { title: 'Row', properties: { a: 1 } }),
    pageDocument(pageId, null, Y.encodeStateAsUpdate(paragraphsDoc(['hello'])))
  ])
  const [page, db, rec, doc] = res.json.results
  assert.match(res.json.server_hlc, HLC)
  const { changes } = await pullAll(s, a.token)
  assert.equal(page.epoch, find(changes, pageId).data.document_epoch)
  assert.equal(db.epoch, undefined)
  assert.equal(rec.epoch, find(changes, rowPage).data.document_epoch)
  assert.equal(doc.epoch, page.epoch)
  assert.equal(find(changes, pageId).data.revision.toString(), '1')
  assert.equal(find(changes, rowPage).data.record_id, recordId)
  assert.equal(find(changes, rowPage).data.parent_id, pageId)
  for (const [method, path, body] of [['GET', '/api/sync/v1/bootstrap'], ['POST', '/api/sync/v1/push', { changes: [] }], ['GET', '/api/sync/v1/pull?limit=500&cursor=']]) {
    assert.match((await s.call(method, path, { token: a.token, body })).json.server_hlc, HLC, path)
  }
})

test('a snapshot after a push holds every pushed item with its data, clocks and permission', async () => {
  const s = srv.s
  const a = await s.account('Ada')
  const pageId = uuid()
  const dbId = uuid()
  const recordId = uuid()
  const rowPage = uuid()
  const commentId = uuid()
  const reply = uuid()
  await push(s, a.token, [
    pageCreate(pageId, { title: 'P', clocks: { title: hlc(1700000000000) } }),
    databaseCreate(dbId, pageId, { title: 'Tasks', schema: [{ id: 'n', type: 'number' }] }),
    recordCreate(recordId, dbId, rowPage, { title: 'Row', properties: { n: 5 }, clocks: { 'p:n': hlc(1700000000001) } }),
    commentCreate(commentId, pageId, { body: 'first' }),
    commentCreate(reply, pageId, { body: 'second', parent: commentId }),
    commentUpdate(commentId, { resolved: true }),
    commentUpdate(reply, { body: 'edited' }),
    databaseUpdate(dbId, 'description', 'About', LATE()),
    recordSet(recordId, 'done', true, LATE())
  ])
  const { changes } = await pullAll(s, a.token)
  assert.deepEqual(changes.map((c) => c.kind).sort(), ['comment', 'comment', 'database', 'page', 'page', 'record'])
  const page = find(changes, pageId).data
  assert.equal(page.clocks.title, hlc(1700000000000))
  assert.equal(page.permission.toString(), '4')
  const db = find(changes, dbId).data
  assert.deepEqual([db.title, db.description, db.page_id, db.permission.toString()], ['Tasks', 'About', pageId, '4'])
  assert.deepEqual(db.tasks, [])
  assert.equal(db.views, undefined)
  const rec = find(changes, recordId).data
  assert.equal(rec.title, 'Row')
  assert.equal(rec.properties.n.toString(), '5')
  assert.equal(rec.properties.done, true)
  assert.equal(rec.clocks['p:n'], hlc(1700000000001))
  assert.equal(rec.unique_id.toString(), '1')
  const c1 = find(changes, commentId).data
  const c2 = find(changes, reply).data
  assert.deepEqual([c1.body, c1.resolved, c1.author_id, c1.author_name], ['first', true, a.userId, 'Ada'])
  assert.deepEqual([c2.body, c2.parent_id], ['edited', commentId])

  await push(s, a.token, [commentDelete(reply), pageTrash(pageId), pageTrash(pageId, false)])
  const after = await pullAll(s, a.token)
  assert.equal(find(after.changes, reply), undefined)
  assert.equal(find(after.changes, pageId).data.trashed, false)
})
