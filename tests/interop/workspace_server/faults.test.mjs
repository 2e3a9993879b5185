// Fault rules: each changes the next matching reply (and only as often as it
// says), for every kind of fault the client's tests need.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { LosslessNumber } from 'lossless-json'
import { useServer, uuid, LATE, pageCreate, pageUpdate, push } from './testkit.mjs'

const srv = useServer()
const BOOT = '/api/sync/v1/bootstrap'
const PULL = '/api/sync/v1/pull'
const PUSH = '/api/sync/v1/push'

const boot = (s, token) => s.call('GET', BOOT, { token })

test('reply faults: a status with JSON, or a raw body and content type, once', async () => {
  const s = srv.s
  const a = await s.account()
  const cases = [
    [{ type: 'reply', status: 500, json: { error: 'boom' } }, 500, 'application/json', '{"error":"boom"}'],
    [{ type: 'raw', status: 502, content_type: 'text/html', body: '<html>bad gateway</html>' }, 502, 'text/html', '<html>bad gateway</html>'],
    [{ type: 'raw', status: 200, content_type: 'application/json', body: '{"protocol":' }, 200, 'application/json', '{"protocol":'],
    [{ type: 'raw', status: 200, content_type: 'application/json', body: '{"protocol":1.0}' }, 200, 'application/json', '{"protocol":1.0}'],
    [{ type: 'raw', status: 200, content_type: 'application/json', body: '{"protocol":18446744073709551617}' }, 200, 'application/json', '{"protocol":18446744073709551617}'],
    [{ type: 'reply', status: 200, json: { access_epoch: new LosslessNumber('99999999999999999999999') } }, 200, 'application/json', '{"access_epoch":99999999999999999999999}']
  ]
  for (const [action, status, type, body] of cases) {
    await s.addFault({ method: 'GET', path: BOOT, action })
    const res = await boot(s, a.token)
    assert.deepEqual([res.status, res.header('content-type'), res.text], [status, type, body], action.type)
    assert.equal((await boot(s, a.token)).status, 200, 'fires once')
  }
})

test('how often a rule fires: once, N times, always, on the n-th match', async () => {
  const s = srv.s
  const a = await s.account()
  const action = { type: 'reply', status: 503, json: { error: 'x' } }
  const cases = [
    [{}, [503, 200, 200, 200]],
    [{ times: 2 }, [503, 503, 200, 200]],
    [{ times: 'always' }, [503, 503, 503, 503]],
    [{ nth: 3 }, [200, 200, 503, 200]]
  ]
  for (const [count, statuses] of cases) {
    await s.control('DELETE', 'faults')
    await s.addFault({ method: 'GET', path: BOOT, action, ...count })
    const got = []
    for (let i = 0; i < statuses.length; i++) got.push((await boot(s, a.token)).status)
    assert.deepEqual(got, statuses, JSON.stringify(count))
  }
  // A rule for another method or path does not fire.
  await s.control('DELETE', 'faults')
  await s.addFault({ method: 'POST', path: BOOT, action })
  await s.addFault({ method: 'GET', path: '/api/favorites', action })
  assert.equal((await boot(s, a.token)).status, 200)
  await assert.rejects(s.addFault({ method: 'GET', path: BOOT, action: { type: 'explode' } }), /400/)
  await s.addFault({ method: 'GET', path: '/api/sync/v1/pages/*/document', action })
  const { id } = await s.control('POST', 'pages', { owner: a.userId })
  assert.equal((await s.call('GET', `/api/sync/v1/pages/${id}/document?state_vector=`, { token: a.token })).status, 503)
})

test('connection faults: close before replying, close after half the body; a delay still answers', async () => {
  const s = srv.s
  const a = await s.account()
  await s.addFault({ method: 'GET', path: BOOT, action: { type: 'close' } })
  await assert.rejects(boot(s, a.token))
  await s.addFault({ method: 'GET', path: BOOT, action: { type: 'half_body' } })
  await assert.rejects(boot(s, a.token))
  await s.addFault({ method: 'GET', path: BOOT, action: { type: 'delay', ms: 50 } })
  assert.equal((await boot(s, a.token)).status, 200)
  const log = await s.log()
  assert.deepEqual(log.map((e) => String(e.status)), ['closed', '200', '200'])
})

test('a flood: that many bytes of the fill, announced or chunked, and the route untouched after it', async () => {
  const s = srv.s
  const a = await s.account()
  const cases = [
    [{ type: 'flood', bytes: 3000000 }, 200, ' ', String(3000000)],
    [{ type: 'flood', bytes: 70000, chunked: true, status: 500, fill: 'x', content_type: 'text/html' }, 500, 'x', undefined]
  ]
  for (const [action, status, fill, length] of cases) {
    await s.addFault({ method: 'GET', path: BOOT, action })
    const res = await boot(s, a.token)
    assert.equal(res.status, status)
    assert.equal(res.header('content-length'), length)
    assert.equal(res.header('transfer-encoding'), length === undefined ? 'chunked' : undefined)
    assert.equal(res.bytes.length, action.bytes)
    assert.ok(res.bytes.every((b) => b === fill.charCodeAt(0)))
    assert.equal((await boot(s, a.token)).status, 200, 'fires once')
  }
})

test('push faults: apply then close, a subset of answers, forced answers, results as an object', async () => {
  const s = srv.s
  const a = await s.account()
  const pageId = uuid()
  await push(s, a.token, [pageCreate(pageId)])

  const lost = pageUpdate(pageId, 'title', 'Lost answer', LATE(1))
  await s.addFault({ method: 'POST', path: PUSH, action: { type: 'apply_then_close' } })
  await assert.rejects(push(s, a.token, [lost]))
  assert.equal((await s.state()).items[0].fields.title.value, 'Lost answer')
  assert.equal((await push(s, a.token, [lost])).json.results[0].status, 'applied')

  const [c1, c2] = [pageUpdate(pageId, 'icon', 'A', LATE(2)), pageUpdate(pageId, 'title', 'B', LATE(3))]
  await s.addFault({ method: 'POST', path: PUSH, action: { type: 'answer_subset', ids: [c2.id] } })
  assert.deepEqual((await push(s, a.token, [c1, c2])).json.results.map((r) => r.id), [c2.id])

  const current = { hlc: LATE(9), value: 'Server' }
  const forced = [
    // rule selector, action, expected answer members besides id
    [{ op: 'page.update' }, { type: 'force', status: 'applied' }, { status: 'applied' }],
    [{}, { type: 'force', status: 'superseded', current }, { current, status: 'superseded' }],
    [{ op: 'page.update' }, { type: 'force', status: 'rejected', reason: 'No.' }, { reason: 'No.', status: 'rejected' }],
    [{ op: 'page.update' }, { type: 'force', status: 'rejected' }, { status: 'rejected' }]
  ]
  for (const [selector, action, expected] of forced) {
    const change = pageUpdate(pageId, 'title', 'F', LATE(4))
    const other = pageCreate(uuid())
    await s.addFault({ method: 'POST', path: PUSH, ...selector, action })
    const res = await push(s, a.token, [other, change])
    assert.deepEqual(JSON.parse(res.text).results[1], { id: change.id, ...expected }, JSON.stringify(action))
    assert.equal(res.json.results[0].status, selector.op ? 'applied' : 'superseded')
  }
  // Forced by change id: only that change.
  const [x, y] = [pageUpdate(pageId, 'icon', 'X', LATE(10)), pageUpdate(pageId, 'title', 'Y', LATE(11))]
  await s.addFault({ method: 'POST', path: PUSH, change_id: y.id, action: { type: 'force', status: 'rejected' } })
  assert.deepEqual((await push(s, a.token, [x, y])).json.results.map((r) => r.status), ['applied', 'rejected'])

  await s.addFault({ method: 'POST', path: PUSH, action: { type: 'results_object' } })
  const z = pageUpdate(pageId, 'title', 'Z', LATE(12))
  const res = await push(s, a.token, [z])
  assert.equal(res.json.results[z.id].status, 'applied')
})

test('pull faults: the same cursor again, no next_cursor, changes as an object, wrong types, 500 on the n-th page', async () => {
  const s = srv.s
  const a = await s.account()
  await push(s, a.token, [pageCreate(uuid())])
  const pull = (cursor = '') => s.call('GET', `${PULL}?limit=500&cursor=${encodeURIComponent(cursor)}`, { token: a.token })
  const first = await pull()
  const cases = [
    [{ type: 'same_cursor' }, (j) => j.has_more === true && j.next_cursor === first.json.next_cursor],
    [{ type: 'patch', set: { has_more: true }, remove: ['next_cursor'] }, (j) => j.has_more === true && !('next_cursor' in j)],
    [{ type: 'patch', set: { changes: { a: 1 } } }, (j) => !Array.isArray(j.changes) && j.changes.a.toString() === '1'],
    [{ type: 'patch', set: { changes: 'x', has_more: 'yes', next_cursor: 5, server_hlc: 7 } }, (j) => j.has_more === 'yes' && j.next_cursor.toString() === '5']
  ]
  for (const [action, check] of cases) {
    await s.addFault({ method: 'GET', path: PULL, action })
    const res = await pull(first.json.next_cursor)
    assert.ok(check(res.json), `${JSON.stringify(action)}: ${res.text}`)
  }
  await s.addFault({ method: 'GET', path: PULL, nth: 2, action: { type: 'reply', status: 500, json: { error: 'page two' } } })
  assert.equal((await pull()).status, 200)
  assert.equal((await pull()).status, 500)
  assert.equal((await pull()).status, 200)
})

test('login and registration faults: the cookie forms and the device token', async () => {
  const s = srv.s
  await s.control('POST', 'accounts', { email: 'a@x.test', password: 'pw', name: 'A' })
  const login = () => s.call('POST', '/api/auth/login', { body: { email: 'a@x.test', password: 'pw' } })
  const cases = [
    ['none', (h) => h.length === 0],
    ['empty', (h) => h.length === 1 && h[0].startsWith('teamspace_session=;')],
    ['second_in_value', (h) => h.length === 1 && /^theme=dark; teamspace_session=[^;]+;/.test(h[0])],
    ['second_header', (h) => h.length === 2 && h[0] === 'theme=dark; Path=/' && h[1].startsWith('teamspace_session=')],
    ['high_byte', (h) => h.length === 1 && /[\u0080-\u00ff]/.test(h[0])]
  ]
  for (const [variant, check] of cases) {
    await s.addFault({ method: 'POST', path: '/api/auth/login', action: { type: 'login_cookie', variant } })
    const res = await login()
    assert.equal(res.status, 200, variant)
    const cookies = res.headers.filter(([k]) => k.toLowerCase() === 'set-cookie').map(([, v]) => v)
    assert.ok(check(cookies), `${variant}: ${JSON.stringify(cookies)}`)
  }
  const session = (await login()).header('set-cookie').match(/teamspace_session=([^;]+)/)[1]
  for (const [variant, check] of [['number', (j) => j.token.toString() === '17'], ['missing', (j) => !('token' in j)]]) {
    await s.addFault({ method: 'POST', path: '/api/sync/v1/devices', action: { type: 'device_token', variant } })
    const res = await s.call('POST', '/api/sync/v1/devices', { token: session, body: { name: 'd', platform: 'windows' } })
    assert.ok(check(res.json), variant)
  }
})

test('bootstrap and document faults patch the reply members', async () => {
  const s = srv.s
  const a = await s.account()
  const bootCases = [
    [{ set: { protocol: 2 } }, '"protocol":2'],
    [{ set: { protocol: new LosslessNumber('1.0') } }, '"protocol":1.0'],
    [{ set: { protocol: '1' } }, '"protocol":"1"'],
    [{ remove: ['protocol'] }, null, (t) => !t.includes('protocol')],
    [{ remove: ['user.id'] }, null, (t) => !t.includes('"id"') && t.includes('"user":{"name"')],
    [{ set: { device_id: '../x?y#z' } }, '"device_id":"../x?y#z"'],
    [{ remove: ['device_id'] }, null, (t) => !t.includes('device_id')]
  ]
  for (const [patch, fragment, check] of bootCases) {
    await s.addFault({ method: 'GET', path: BOOT, action: { type: 'patch', ...patch } })
    const res = await boot(s, a.token)
    assert.ok(fragment ? res.text.includes(fragment) : check(res.text), `${JSON.stringify(patch)}: ${res.text}`)
  }
  const { id } = await s.control('POST', 'pages', { owner: a.userId, document: 'AAA=' })
  const docCases = [
    [{ set: { update: '' } }, (j) => j.update === ''],
    [{ remove: ['update'] }, (j) => !('update' in j) && typeof j.epoch === 'string'],
    [{ set: { update: 'not base64!' } }, (j) => j.update === 'not base64!']
  ]
  for (const [patch, check] of docCases) {
    await s.addFault({ method: 'GET', path: '/api/sync/v1/pages/*/document', action: { type: 'patch', ...patch } })
    const res = await s.call('GET', `/api/sync/v1/pages/${id}/document?state_vector=`, { token: a.token })
    assert.ok(check(res.json), JSON.stringify(patch))
  }
})

test('a redirect: following it with the token is a violation, without it is not', async () => {
  const s = srv.s
  const a = await s.account()
  await s.addFault({ method: 'GET', path: BOOT, times: 2, action: { type: 'redirect' } })
  const res = await boot(s, a.token)
  assert.equal(res.status, 302)
  const location = new URL(res.header('location'))
  assert.equal(location.origin, s.url)
  await s.call('GET', location.pathname)
  assert.deepEqual(await s.takeViolations(), [])
  await s.call('GET', location.pathname, { token: a.token })
  assert.deepEqual((await s.takeViolations()).map((v) => v.rule), ['redirect'])
})
