// Accounts, sessions and devices: login cookie, registration, logout,
// revocation, the 401 of every device-token route, and bootstrap.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useServer } from './testkit.mjs'

const srv = useServer()

const PAGE = '11111111-1111-4111-8111-111111111111'
const FILE = '22222222-2222-4222-8222-222222222222'

// Every route that takes the device token.
const DEVICE_ROUTES = [
  ['GET', '/api/sync/v1/bootstrap'],
  ['POST', '/api/sync/v1/push', { changes: [] }],
  ['GET', '/api/sync/v1/pull?limit=500&cursor='],
  ['GET', `/api/sync/v1/pages/${PAGE}/document?state_vector=`],
  ['GET', '/api/favorites'],
  ['GET', '/api/my-work'],
  ['GET', '/api/notifications'],
  ['GET', `/api/pages/${PAGE}`],
  ['GET', `/api/pages/${PAGE}/files`],
  ['GET', `/api/files/${FILE}`],
  ['GET', `/api/files/${FILE}/metadata`],
  ['DELETE', `/api/files/${FILE}`],
  ['DELETE', `/api/sync/v1/devices/${FILE}`]
]

test('login sets the session cookie in the first header; a wrong email or password gets 401', async () => {
  const s = srv.s
  await s.control('POST', 'accounts', { email: 'ada@example.test', password: 'pw', name: 'Ada' })
  const res = await s.call('POST', '/api/auth/login', { body: { email: 'ada@example.test', password: 'pw' } })
  assert.equal(res.status, 200)
  const first = res.headers[0]
  assert.equal(first[0], 'Set-Cookie')
  assert.match(first[1], /^teamspace_session=[^;]+; Path=\/; HttpOnly$/)
  for (const body of [{ email: 'ada@example.test', password: 'PW' }, { email: 'bob@example.test', password: 'pw' }]) {
    const bad = await s.call('POST', '/api/auth/login', { body })
    assert.equal(bad.status, 401)
    assert.equal(typeof bad.json.error, 'string')
  }
})

test('a session registers a device (name and platform recorded), logout ends the session', async () => {
  const s = srv.s
  await s.control('POST', 'accounts', { email: 'ada@example.test', password: 'pw', name: 'Ada' })
  const login = await s.call('POST', '/api/auth/login', { body: { email: 'ada@example.test', password: 'pw' } })
  const session = login.header('set-cookie').match(/teamspace_session=([^;]+)/)[1]
  const reg = await s.call('POST', '/api/sync/v1/devices', { token: session, body: { name: 'desk', platform: 'windows' } })
  assert.equal(reg.status, 200)
  assert.equal(typeof reg.json.token, 'string')
  const boot = await s.call('GET', '/api/sync/v1/bootstrap', { token: reg.json.token })
  assert.equal(boot.json.device_id, reg.json.device_id)
  const state = await s.state()
  assert.deepEqual(state.devices.map((d) => [d.name, d.platform]), [['desk', 'windows']])
  assert.equal((await s.call('POST', '/api/auth/logout', { token: session })).status, 204)
  const again = await s.call('POST', '/api/sync/v1/devices', { token: session, body: { name: 'desk', platform: 'windows' } })
  assert.equal(again.status, 401)
})

test('bootstrap: protocol 1, the account, the access epoch and a 52-character server clock', async () => {
  const s = srv.s
  const a = await s.account('Ada')
  const res = await s.call('GET', '/api/sync/v1/bootstrap', { token: a.token })
  assert.equal(res.status, 200)
  assert.equal(res.text.match(/"protocol":(\d+)/)[1], '1')
  assert.equal(res.json.access_epoch.toString(), '1')
  assert.equal(res.json.device_id, a.deviceId)
  assert.equal(res.json.user.id, a.userId)
  assert.equal(res.json.user.name, 'Ada')
  assert.match(res.json.server_hlc, /^\d{13}\.\d{5}\.[0-9a-f]{32}$/)
})

test('a missing, unknown or revoked token gets 401 on every device-token route', async () => {
  const s = srv.s
  const a = await s.account()
  await s.control('POST', 'revoke', { token: a.token })
  for (const token of [undefined, 'nope', a.token]) {
    for (const [method, path, body] of DEVICE_ROUTES) {
      const res = await s.call(method, path, { token, body })
      assert.equal(res.status, 401, `${method} ${path} with ${token}`)
      assert.equal(typeof res.json.error, 'string')
    }
  }
})

test('DELETE of a device revokes it; unknown and empty ids are 404 and revoke nothing', async () => {
  const s = srv.s
  const a = await s.account()
  const { token: other, device_id: otherId } = await s.control('POST', 'devices', { user_id: a.userId })
  const cases = [
    [`/api/sync/v1/devices/${FILE}`, 404],
    ['/api/sync/v1/devices/', 404],
    [`/api/sync/v1/devices/${encodeURIComponent(otherId)}`, 204]
  ]
  for (const [path, status] of cases) {
    assert.equal((await s.call('DELETE', path, { token: a.token })).status, status, path)
  }
  assert.equal((await s.call('GET', '/api/sync/v1/bootstrap', { token: other })).status, 401)
  assert.equal((await s.call('GET', '/api/sync/v1/bootstrap', { token: a.token })).status, 200)
  // A device revokes itself the way sign-out does.
  assert.equal((await s.call('DELETE', `/api/sync/v1/devices/${a.deviceId}`, { token: a.token })).status, 204)
  assert.equal((await s.call('GET', '/api/sync/v1/bootstrap', { token: a.token })).status, 401)
})

test('server lists answer what the control API set; a page answers can_edit', async () => {
  const s = srv.s
  const a = await s.account()
  const favorites = [{ page_id: PAGE }, { items: [{ page_ids: [PAGE, 'not-a-uuid'] }] }, { page_id: PAGE }]
  const notifications = [{ body: 'b', created_at: '2026-01-01T10:00:00+02:00', read: false, title: 't' }]
  await s.control('POST', 'lists', { favorites, my_work: { page_id: 'x' }, notifications })
  assert.deepEqual(JSON.parse((await s.call('GET', '/api/favorites', { token: a.token })).text), favorites)
  assert.deepEqual(JSON.parse((await s.call('GET', '/api/my-work', { token: a.token })).text), { page_id: 'x' })
  assert.deepEqual(JSON.parse((await s.call('GET', '/api/notifications', { token: a.token })).text), notifications)

  const b = await s.account('Bob')
  const { id } = await s.control('POST', 'pages', { title: 'Root', owner: a.userId })
  await s.control('POST', 'permission', { page_id: id, user_id: b.userId, level: 2 })
  const mine = await s.call('GET', `/api/pages/${id}`, { token: a.token })
  assert.equal(mine.text, `{"can_edit":true,"id":"${id}","title":"Root"}`)
  assert.equal((await s.call('GET', `/api/pages/${id}`, { token: b.token })).json.can_edit, false)
  const c = await s.account('Cy')
  assert.equal((await s.call('GET', `/api/pages/${id}`, { token: c.token })).status, 404)
})
