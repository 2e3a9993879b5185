// TLS: make-test-ca's certificates, the TLS listener beside the plain one,
// and verification that holds only with the test CA and the right names.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import https from 'node:https'
import { execFileSync, execFile } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startWorkspaceServer, expectNoViolations, USER_AGENT } from './harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
let dir
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'test-ca-'))
  execFileSync(join(here, 'make-test-ca'), [dir])
})
after(() => rmSync(dir, { recursive: true, force: true }))

const pem = (name) => join(dir, `${name}.pem`)

function get (url, { ca, token, servername } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, {
      ca: ca ? readFileSync(ca) : undefined,
      servername,
      headers: { 'User-Agent': USER_AGENT, ...(token ? { Authorization: `Bearer ${token}` } : {}) }
    }, (res) => {
      let body = ''
      res.on('data', (d) => { body += d })
      res.on('end', () => resolve({ status: res.statusCode, body }))
    })
    req.on('error', reject)
  })
}

test('with a certificate every route is served over TLS too, and verifies only against the test CA', async () => {
  const s = await startWorkspaceServer({ tlsCert: pem('server'), tlsKey: pem('server-key') })
  try {
    assert.match(s.httpsUrl, /^https:\/\/localhost:\d+$/)
    const a = await s.account()
    const res = await get(`${s.httpsUrl}/api/sync/v1/bootstrap`, { ca: pem('ca'), token: a.token })
    assert.equal(res.status, 200)
    assert.equal(JSON.parse(res.body).protocol, 1)
    const byAddress = s.httpsUrl.replace('localhost', '127.0.0.1')
    assert.equal((await get(`${byAddress}/api/sync/v1/bootstrap`, { ca: pem('ca'), token: a.token })).status, 200)
    await assert.rejects(get(`${s.httpsUrl}/api/sync/v1/bootstrap`, { token: a.token }))
    await assert.rejects(get(`${s.httpsUrl}/api/sync/v1/bootstrap`, { ca: pem('second-ca'), token: a.token }))
    const log = await s.log()
    assert.deepEqual(log.map((e) => e.tls), [true, true])
    // curl, the way a person checks it by hand.
    const curl = (args) => new Promise((resolve) => execFile('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-A', USER_AGENT, ...args], (err, out) => resolve(err ? `error ${err.code}` : out)))
    const url = `${s.httpsUrl}/api/sync/v1/bootstrap`
    assert.equal(await curl(['--noproxy', '*', '--cacert', pem('ca'), '-H', `Authorization: Bearer ${a.token}`, url]), '200')
    assert.match(await curl(['--noproxy', '*', '-H', `Authorization: Bearer ${a.token}`, url]), /^error 60$/)
    await expectNoViolations(s)
  } finally {
    await s.stop()
  }
})

test('the other leaf certificates fail verification for this host', async () => {
  for (const [leaf, ca] of [['other-host', 'ca'], ['foreign', 'ca']]) {
    const s = await startWorkspaceServer({ tlsCert: pem(leaf), tlsKey: pem(`${leaf}-key`) })
    try {
      await assert.rejects(get(`${s.httpsUrl}/api/notifications`, { ca: pem(ca) }), undefined, leaf)
    } finally {
      await s.stop()
    }
  }
})
