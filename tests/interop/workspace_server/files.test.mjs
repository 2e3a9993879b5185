// Attachments: uploads framed as the client frames them round-trip byte for
// byte; every other framing is a violation; list, metadata and delete.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import { randomBytes } from 'node:crypto'
import { useServer, uuid, b64 } from './testkit.mjs'
import { USER_AGENT } from './harness.mjs'

const srv = useServer()

const BOUNDARY = 'brantle-0123456789abcdef0123456789abcdef'

// The body as the client writes it; `eol` and the pieces can be changed to make faulty ones.
function framed (bytes, { name = 'a.bin', mime = 'application/octet-stream', boundary = BOUNDARY, eol = '\r\n', headers } = {}) {
  const head = headers ?? [`Content-Disposition: form-data; name="file"; filename="${name}"`, `Content-Type: ${mime}`]
  return Buffer.concat([
    Buffer.from(`--${boundary}${eol}${head.join(eol)}${eol}${eol}`),
    bytes,
    Buffer.from(`${eol}--${boundary}--${eol}`)
  ])
}

const upload = (s, token, pageId, body, boundary = BOUNDARY) => s.call('POST', `/api/pages/${pageId}/files`, {
  token, raw: body, headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` }
})

async function setup (s) {
  const a = await s.account()
  const { id: pageId } = await s.control('POST', 'pages', { owner: a.userId })
  return { a, pageId }
}

test('a well-framed upload round-trips byte for byte, is listed, has metadata and can be deleted', async () => {
  const s = srv.s
  const { a, pageId } = await setup(s)
  const bytes = Buffer.concat([randomBytes(5000), Buffer.from('\r\n--brantle-\r\n'), Buffer.from([0, 0xff, 0x80])])
  const res = await upload(s, a.token, pageId, framed(bytes, { name: 'Résumé (final).pdf', mime: 'application/pdf' }))
  assert.equal(res.status, 200)
  const rec = res.json
  assert.deepEqual(Object.keys(rec), ['created_at', 'id', 'mime', 'name', 'size'])
  assert.deepEqual([rec.mime, rec.name, rec.size.toString()], ['application/pdf', 'Résumé (final).pdf', String(bytes.length)])

  const got = await s.call('GET', `/api/files/${rec.id}`, { token: a.token })
  assert.equal(got.status, 200)
  assert.equal(got.header('content-type'), 'application/pdf; charset=binary')
  assert.equal(got.header('content-length'), String(bytes.length))
  assert.ok(got.bytes.equals(bytes))

  const { id: older } = await s.control('POST', 'files', { page_id: pageId, name: 'old.txt', mime: 'text/plain', data: b64(Buffer.from('old')), created_at: '2020-01-01T00:00:00.000Z' })
  const list = await s.call('GET', `/api/pages/${pageId}/files`, { token: a.token })
  assert.deepEqual(list.json.map((f) => f.id), [rec.id, older])
  const meta = await s.call('GET', `/api/files/${older}/metadata`, { token: a.token })
  assert.equal(meta.json.name, 'old.txt')
  assert.ok(Object.keys(meta.json).some((k) => !['created_at', 'id', 'mime', 'name', 'size'].includes(k)))

  assert.equal((await s.call('DELETE', `/api/files/${rec.id}`, { token: a.token })).status, 204)
  for (const [method, path] of [['DELETE', `/api/files/${rec.id}`], ['GET', `/api/files/${rec.id}`], ['GET', `/api/files/${rec.id}/metadata`]]) {
    assert.equal((await s.call(method, path, { token: a.token })).status, 404, `${method} ${path}`)
  }
  const unknown = uuid()
  assert.equal((await s.call('GET', `/api/pages/${unknown}/files`, { token: a.token })).status, 404)
  assert.equal((await upload(s, a.token, unknown, framed(bytes))).status, 404)
})

test('every other framing is answered 400 and recorded as a violation', async () => {
  const s = srv.s
  const { a, pageId } = await setup(s)
  const bytes = Buffer.from('hello')
  const good = framed(bytes)
  const cases = [
    ['LF line ends', framed(bytes, { eol: '\n' }), BOUNDARY],
    ['a boundary of another form', framed(bytes, { boundary: '----WebKitFormBoundary7MA4YWxkTrZu0gW' }), '----WebKitFormBoundary7MA4YWxkTrZu0gW'],
    ['upper-case hex in the boundary', framed(bytes, { boundary: BOUNDARY.toUpperCase() }), BOUNDARY.toUpperCase()],
    ['no part Content-Type', framed(bytes, { headers: ['Content-Disposition: form-data; name="file"; filename="a"'] }), BOUNDARY],
    ['another part name', framed(bytes, { headers: ['Content-Disposition: form-data; name="upload"; filename="a"', 'Content-Type: text/plain'] }), BOUNDARY],
    ['no closing delimiter', good.subarray(0, good.length - `--${BOUNDARY}--\r\n`.length), BOUNDARY],
    ['no CR LF after the closing delimiter', good.subarray(0, good.length - 2), BOUNDARY]
  ]
  for (const [name, body, boundary] of cases) {
    const res = await upload(s, a.token, pageId, body, boundary)
    assert.equal(res.status, 400, name)
    assert.deepEqual((await s.takeViolations()).map((v) => v.rule), ['multipart'], name)
  }
  assert.equal((await s.state()).files.length, 0)
})

test('a body beyond 100 MiB is refused with 413 before it is read', async () => {
  const s = srv.s
  const { a, pageId } = await setup(s)
  const { port } = new URL(s.url)
  const reply = await new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.write(`POST /api/pages/${pageId}/files HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ${USER_AGENT}\r\n` +
        `Authorization: Bearer ${a.token}\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\nContent-Length: 104923137\r\n\r\n`)
    })
    let out = ''
    sock.on('data', (d) => { out += d })
    sock.on('close', () => resolve(out))
    sock.on('error', reject)
  })
  assert.match(reply, /^HTTP\/1\.1 413 /)
})
