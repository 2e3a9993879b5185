// The request log and the checks of what a client must do: each breach is a
// violation, and control requests are neither logged nor checked.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { useServer, uuid, LATE, pageCreate, pageUpdate, pageDocument, push } from './testkit.mjs'
import { request, USER_AGENT } from './harness.mjs'

const srv = useServer()
const BOOT = '/api/sync/v1/bootstrap'
const PUSH = '/api/sync/v1/push'

test('the log keeps each request: connection, TLS, method, raw target, headers in order, body, status', async () => {
  const s = srv.s
  const a = await s.account()
  await s.call('GET', `${BOOT}?x=%2F+`, { token: a.token, headers: { 'X-First': '1', 'X-Second': '2' } })
  const body = { changes: [pageCreate(uuid())] }
  await push(s, a.token, body.changes)
  const upload = Buffer.alloc(300, 7)
  await s.call('POST', `/api/pages/${uuid()}/files`, { token: a.token, raw: upload, headers: { 'Content-Type': 'application/octet-stream' } })
  await s.takeViolations()
  const log = await s.log()
  assert.equal(log.length, 3)
  const [get, post, file] = log
  assert.deepEqual([String(get.seq), get.tls, get.method, get.target, String(get.status), get.body], ['1', false, 'GET', `${BOOT}?x=%2F+`, '200', null])
  assert.deepEqual(get.headers.map(([k]) => k), ['User-Agent', 'X-First', 'X-Second', 'Authorization', 'Host', 'Connection'])
  assert.equal(String(get.connection), String(post.connection), 'a kept-alive connection keeps its id')
  assert.ok(post.body.text.startsWith('{"changes":[{"clocks":'))
  assert.deepEqual([String(file.body.length), file.body.sha256], ['300', createHash('sha256').update(upload).digest('hex')])
})

test('each breach of the client rules is a violation', async () => {
  const s = srv.s
  const a = await s.account()
  const pageId = uuid()
  await push(s, a.token, [pageCreate(pageId)])
  const json = { 'Content-Type': 'application/json' }
  const cases = [
    // name, method, path, headers, raw body, expected rules
    ['another user agent', 'GET', BOOT, { 'User-Agent': 'curl/8' }, undefined, ['user-agent']],
    ['JSON content type without a body', 'GET', BOOT, json, undefined, ['json']],
    ['a JSON body without its content type', 'POST', PUSH, {}, '{"changes":[]}', ['json']],
    ['white space outside strings', 'POST', PUSH, json, '{"changes": []}', ['json']],
    ['keys out of byte order', 'POST', PUSH, json, `{"changes":[{"page_id":"${pageId}","op":"page.trash","id":"${uuid()}"}]}`, ['json', 'json']],
    ['keys in byte order by UTF-8, not UTF-16', 'POST', PUSH, json, '{"changes":[],"\uff61":1,"\u{10000}":2}', []],
    ['a key after a longer one that it prefixes', 'POST', PUSH, json, '{"changes":[],"zz":1,"z":2}', ['json']],
    ['a repeated key', 'POST', PUSH, json, '{"changes":[],"changes":[]}', ['json']],
    ['invalid JSON', 'POST', PUSH, json, '{"changes":[', ['json']],
    ['a push without changes', 'POST', PUSH, json, '{}', ['push']],
    ['an unknown route', 'GET', '/api/sync/v2/bootstrap', {}, undefined, ['route']],
    ['a wrong method', 'POST', BOOT, {}, undefined, ['route']]
  ]
  for (const [name, method, path, headers, raw, rules] of cases) {
    await s.call(method, path, { token: a.token, headers, raw })
    assert.deepEqual((await s.takeViolations()).map((v) => v.rule), rules, name)
  }
  // Without any User-Agent header at all.
  await request(`${s.url}${BOOT}`, 'GET', { Authorization: `Bearer ${a.token}` })
  assert.deepEqual((await s.takeViolations()).map((v) => v.rule), ['user-agent'])
})

test('more than 100 changes and payloads missing a key of their operation are violations', async () => {
  const s = srv.s
  const a = await s.account()
  const many = Array.from({ length: 101 }, () => pageCreate(uuid()))
  const res = await push(s, a.token, many)
  assert.equal(res.json.results.length, 101)
  assert.deepEqual((await s.takeViolations()).map((v) => v.rule), ['push'])

  const pageId = uuid()
  await push(s, a.token, [pageCreate(pageId)])
  const drop = (change, key) => {
    const out = { ...change }
    delete out[key]
    return out
  }
  const cases = [
    [drop(pageCreate(uuid()), 'clocks'), 'clocks'],
    [drop(pageCreate(uuid()), 'parent_id'), 'parent_id'],
    [drop(pageUpdate(pageId, 'title', 'x', LATE()), 'hlc'), 'hlc'],
    [drop(pageDocument(pageId, null, Buffer.from([0, 0])), 'epoch'), 'epoch'],
    [{ comment_id: uuid(), id: uuid(), op: 'comment.update' }, 'body or resolved'],
    [{ id: uuid(), op: 'page.rename', page_id: pageId }, 'unknown operation']
  ]
  // A malformed clock is a violation too: of an edit (which is then refused) and of a creation.
  for (const change of [pageUpdate(pageId, 'title', 'x', '1.2.3'), pageCreate(uuid(), { clocks: { title: 'SOON' } })]) {
    await push(s, a.token, [change])
    assert.deepEqual((await s.takeViolations()).map((v) => v.rule), ['clock'], change.op)
  }
  for (const [change, missing] of cases) {
    const r = await push(s, a.token, [change])
    assert.equal(r.json.results.length, 1)
    const v = await s.takeViolations()
    assert.deepEqual(v.map((x) => x.rule), ['payload'], missing)
    assert.ok(v[0].detail.includes(missing), `${v[0].detail} names ${missing}`)
  }
})

test('two push or pull requests of one device at once are a violation; a document fetch may overlap', async () => {
  const s = srv.s
  const a = await s.account()
  const b = await s.account('Bob')
  const { id } = await s.control('POST', 'pages', { owner: a.userId, document: 'AAA=' })
  const pull = (token) => s.call('GET', '/api/sync/v1/pull?limit=500&cursor=', { token })
  await s.addFault({ method: 'GET', path: '/api/sync/v1/pull', action: { type: 'delay', ms: 300 } })
  const slow = pull(a.token)
  // Another device's pull and this device's document fetch are fine; its own push is not.
  await new Promise((resolve) => setTimeout(resolve, 50))
  await pull(b.token)
  await s.call('GET', `/api/sync/v1/pages/${id}/document?state_vector=`, { token: a.token })
  assert.deepEqual(await s.takeViolations(), [])
  await push(s, a.token, [])
  await slow
  assert.deepEqual((await s.takeViolations()).map((v) => v.rule), ['overlap'])
  await pull(a.token)
  assert.deepEqual(await s.takeViolations(), [])
})

test('control requests are not logged; a reset clears log, violations, faults and data', async () => {
  const s = srv.s
  const a = await s.account()
  await s.call('GET', BOOT, { token: a.token, headers: { 'User-Agent': 'x' } })
  await s.addFault({ method: 'GET', path: BOOT, action: { type: 'close' } })
  assert.equal((await s.log()).length, 1)
  assert.equal((await s.violations()).length, 1)
  await s.reset()
  assert.deepEqual([(await s.log()).length, (await s.violations()).length, (await s.state()).accounts.length], [0, 0, 0])
  const b = await s.account()
  assert.equal((await s.call('GET', BOOT, { token: b.token })).status, 200)
  assert.equal((await s.call('GET', BOOT, { token: a.token })).status, 401)
  assert.equal(USER_AGENT, 'brantle-core/0.1.0')
})

test('a login is logged without its password', async () => {
  const s = srv.s
  await s.control('POST', 'accounts', { email: 'a@x.test', password: 'pa"ss', name: 'A' })
  await s.call('POST', '/api/auth/login', { body: { email: 'a@x.test', password: 'pa"ss' } })
  const [entry] = await s.log()
  assert.equal(entry.body.text, '{"email":"a@x.test","password":"<redacted>"}')
  assert.equal(String(entry.status), '200')
})
