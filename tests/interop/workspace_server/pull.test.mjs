// The pull: snapshot paging, cursors, incremental pulls with tombstones, and
// what access changes do to the next snapshot.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useServer, uuid, LATE, pageCreate, pageUpdate, push, pullAll } from './testkit.mjs'

const srv = useServer()

test('1,200 items come as pages of 500, 500 and 200 whose cursors hold "+", "/" and "="', async () => {
  const s = srv.s
  const a = await s.account()
  const ids = []
  for (let batch = 0; batch < 12; batch++) {
    const changes = []
    for (let i = 0; i < 100; i++) {
      const id = uuid()
      ids.push(id)
      changes.push(pageCreate(id, { title: `P${batch * 100 + i}` }))
    }
    const res = await push(s, a.token, changes)
    assert.ok(res.json.results.every((r) => r.status === 'applied'))
  }
  const { pages, changes, cursor } = await pullAll(s, a.token)
  assert.deepEqual(pages.map((p) => p.changes.length), [500, 500, 200])
  assert.deepEqual(pages.map((p) => p.has_more), [true, true, false])
  for (const p of pages) assert.match(p.next_cursor, /^(?=.*\+)(?=.*\/)(?=.*=)/)
  assert.deepEqual(changes.map((c) => c.id), ids)
  // Nothing changed since: the next pull is empty and keeps its cursor form.
  const next = await pullAll(s, a.token, cursor)
  assert.deepEqual(next.changes, [])
  assert.equal(next.pages[0].has_more, false)
})

test('a snapshot stays pinned to where it began; the changes made during it come after it', async () => {
  const s = srv.s
  const a = await s.account()
  const first = []
  for (let i = 0; i < 2; i++) first.push(...Array.from({ length: 100 }, () => pageCreate(uuid())))
  for (let i = 0; i < first.length; i += 100) await push(s, a.token, first.slice(i, i + 100))
  const res = await s.call('GET', '/api/sync/v1/pull?limit=500&cursor=', { token: a.token })
  assert.equal(res.json.changes.length, 200)
  const late = uuid()
  await push(s, a.token, [pageCreate(late), pageUpdate(first[0].page_id, 'title', 'Renamed', LATE())])
  const next = await pullAll(s, a.token, res.json.next_cursor)
  assert.deepEqual(next.changes.map((c) => c.id), [late, first[0].page_id])
  assert.equal(next.changes[1].data.title, 'Renamed')
})

test('an incremental pull gives the latest state once, in log order, and a tombstone for a deletion', async () => {
  const s = srv.s
  const a = await s.account()
  const [p1, p2, p3] = [uuid(), uuid(), uuid()]
  await push(s, a.token, [pageCreate(p1), pageCreate(p2), pageCreate(p3, { parent: p1 })])
  const { cursor } = await pullAll(s, a.token)
  await push(s, a.token, [pageUpdate(p1, 'title', 'A', LATE(1))])
  await s.control('POST', 'edit', { id: p2, field: 'icon', value: '⭐' })
  await push(s, a.token, [pageUpdate(p1, 'title', 'B', LATE(2))])
  await s.control('POST', 'delete', { id: p3 })
  const { changes } = await pullAll(s, a.token, cursor)
  assert.deepEqual(changes.map((c) => c.id), [p2, p1, p3])
  assert.equal(changes[0].data.icon, '⭐')
  assert.equal(changes[1].data.title, 'B')
  assert.equal(JSON.stringify(changes[2]), `{"deleted":true,"id":"${p3}","kind":"page"}`)
  const snapshot = await pullAll(s, a.token)
  assert.deepEqual(snapshot.changes.map((c) => c.id), [p1, p2])
})

test('hiding a page raises the access epoch and leaves it and what hangs on it out of the next snapshot', async () => {
  const s = srv.s
  const a = await s.account('Ada')
  const b = await s.account('Bob')
  const { id: root } = await s.control('POST', 'pages', { title: 'Shared', owner: a.userId })
  const { id: child } = await s.control('POST', 'pages', { title: 'Child', parent_id: root })
  const { id: db } = await s.control('POST', 'databases', { page_id: child, title: 'DB', tasks: [{ id: 'p1', name: 'Proj' }] })
  const { id: rec, page_id: rowPage } = await s.control('POST', 'records', { database_id: db, title: 'Row', properties: { x: 1 } })
  const { id: comment } = await s.control('POST', 'comments', { page_id: child, body: 'Hi', author_name: 'Ada' })
  await s.control('POST', 'permission', { page_id: root, user_id: b.userId, level: 3 })
  const boot = async () => (await s.call('GET', '/api/sync/v1/bootstrap', { token: b.token })).json.access_epoch.toString()
  const seen = async () => (await pullAll(s, b.token)).changes.map((c) => c.id).sort()
  assert.equal(await boot(), '2')
  assert.deepEqual(await seen(), [root, child, db, rec, rowPage, comment].sort())
  const snapshot = await pullAll(s, b.token)
  assert.deepEqual(snapshot.changes.find((c) => c.id === db).data.tasks.map((t) => t.name), ['Proj'])
  assert.equal(snapshot.changes.find((c) => c.id === child).data.permission.toString(), '3')

  await s.control('POST', 'permission', { page_id: child, user_id: b.userId, level: 0 })
  assert.equal(await boot(), '3')
  assert.deepEqual(await seen(), [root])
  await s.control('POST', 'access-epoch', { user_id: b.userId })
  assert.equal(await boot(), '4')
  // The owner still sees everything.
  assert.equal((await pullAll(s, a.token)).changes.length, 6)
})

test('limit is honoured up to 500; a limit other than 500 and an unknown cursor are violations', async () => {
  const s = srv.s
  const a = await s.account()
  await push(s, a.token, Array.from({ length: 3 }, () => pageCreate(uuid())))
  const cases = [
    ['limit=2&cursor=', 200, 2, ['pull']],
    ['limit=900&cursor=', 200, 3, ['pull']],
    ['limit=500', 200, 3, ['pull']],
    ['limit=500&cursor=abc', 400, null, ['pull']],
    ['limit=x&cursor=', 400, null, ['pull']]
  ]
  for (const [query, status, count, rules] of cases) {
    const res = await s.call('GET', `/api/sync/v1/pull?${query}`, { token: a.token })
    assert.equal(res.status, status, query)
    if (count !== null) assert.equal(res.json.changes.length, count, query)
    assert.deepEqual((await s.takeViolations()).map((v) => v.rule), rules, query)
  }
})
