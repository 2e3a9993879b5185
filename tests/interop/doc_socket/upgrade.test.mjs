// The checks in front of the upgrade: each refusal comes before any
// WebSocket is opened, in this order.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startServer, createPage, refusal, Editor } from './helpers.mjs'

let srv
before(async () => { srv = await startServer() })
after(async () => { await srv.stop() })

const stale = '{"error":"The document state changed. Refresh the page"}'

test('the epoch: none is accepted, the page\'s own is accepted, another or an empty one is refused', async () => {
  const page = createPage(srv)
  const res = await srv.api('GET', `/api/pages/${page}`)
  let epoch = null
  if (res.status === 200) epoch = (await res.json()).document_epoch
  for (const query of ['', '?other=1', ...(epoch ? [`?epoch=${epoch}`] : [])]) {
    const ed = new Editor(srv, page, { query })
    await ed.ready()
    ed.close()
  }
  for (const query of ['?epoch=', '?epoch=abc', `?epoch=${crypto.randomUUID()}`]) {
    const r = await refusal(srv, page, { query })
    assert.equal(r.status, 400, query)
    assert.equal(r.body, stale)
  }
  const twice = await refusal(srv, page, { query: '?epoch=a&epoch=a' })
  assert.equal(twice.status, 400)
})

test('a foreign Origin is refused by the guard; the server\'s own is accepted', async () => {
  const page = createPage(srv)
  for (const origin of ['http://evil.example', `http://127.0.0.1:${srv.port + 1}`, 'null']) {
    const r = await refusal(srv, page, { headers: { Origin: origin } })
    assert.equal(r.status, 403, origin)
    assert.equal(r.body, '{"error":"Unauthorized request origin"}')
  }
  const ed = new Editor(srv, page, { origin: `http://127.0.0.1:${srv.port}` })
  await ed.ready()
  ed.close()
})

test('missing, trashed and malformed pages', async () => {
  const missing = await refusal(srv, crypto.randomUUID())
  assert.deepEqual([missing.status, missing.body], [404, '{"error":"Not found"}'])
  const bad = await refusal(srv, 'not-a-uuid')
  assert.equal(bad.status, 400)
  const page = createPage(srv)
  srv.tool('trash', page)
  // The trash answer comes before the epoch comparison.
  const trashed = await refusal(srv, page, { query: '?epoch=' })
  assert.deepEqual([trashed.status, trashed.body], [400, '{"error":"The page is in the trash"}'])
})

test('requests that are no WebSocket upgrade get the plain-text refusals', async () => {
  const page = createPage(srv)
  const url = `${srv.base}/api/pages/${page}/sync`
  const base = { Cookie: srv.cookie, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version': '13' }
  const cases = [
    [{ Connection: 'keep-alive' }, "Connection header did not include 'upgrade'"],
    [{ Upgrade: 'h2c' }, "`Upgrade` header did not include 'websocket'"],
    [{ 'Sec-WebSocket-Key': null }, '`Sec-WebSocket-Key` header missing'],
    [{ 'Sec-WebSocket-Version': '8' }, "`Sec-WebSocket-Version` header did not include '13'"]
  ]
  const http = await import('node:http')
  for (const [change, text] of cases) {
    const headers = { ...base, ...change }
    for (const k of Object.keys(headers)) if (headers[k] === null) delete headers[k]
    const r = await new Promise((resolve, reject) => {
      const req = http.request(url, { headers }, (res) => {
        let body = ''
        res.on('data', (d) => { body += d })
        res.on('end', () => resolve({ status: res.statusCode, body }))
      })
      req.on('upgrade', () => reject(new Error('upgraded')))
      req.on('error', reject)
      req.end()
    })
    assert.deepEqual(r, { status: 400, body: text })
  }
})
