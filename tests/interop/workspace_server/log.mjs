// The request log and the violations: what the client sent, and every breach
// of what a client of this protocol must do. Tests read both through the
// control API; a violation fails the test that caused it.

import { createHash } from 'node:crypto'

const SMALL_FORM = 4096

export class RequestLog {
  constructor () {
    this.reset()
  }

  reset () {
    this.entries = []
    this.violations = []
  }

  // A new entry for a protocol request; its status is filled in when answered.
  begin (req) {
    const entry = {
      seq: this.entries.length + 1,
      connection: req.connection,
      tls: req.tls,
      method: req.method,
      target: req.target,
      headers: req.rawHeaders,
      body: describeBody(req),
      status: null
    }
    this.entries.push(entry)
    return entry
  }

  violation (entry, rule, detail) {
    this.violations.push({ request: entry ? entry.seq : null, target: entry ? `${entry.method} ${entry.target}` : null, rule, detail })
  }
}

function describeBody (req) {
  const body = req.body
  if (!body || body.length === 0) return null
  const type = (req.header('content-type') ?? '').toLowerCase()
  if (type.startsWith('application/json') || (type.startsWith('application/x-www-form-urlencoded') && body.length <= SMALL_FORM)) {
    let text = body.toString('utf8')
    // The log is read by tests and printed on failures: a login's password stays out of it.
    if (req.path === '/api/auth/login') text = text.replace(/("password":)"(?:[^"\\]|\\.)*"/g, '$1"<redacted>"')
    return { text }
  }
  return { length: body.length, sha256: createHash('sha256').update(body).digest('hex') }
}
