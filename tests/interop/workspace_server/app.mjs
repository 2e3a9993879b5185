// The request pipeline of the test workspace server: control requests go to
// the control API; protocol requests are logged, checked for what the client
// must do, matched against the fault rules and answered by their route.

import { Workspace } from './model.mjs'
import { RequestLog } from './log.mjs'
import { Faults, patchReply } from './faults.mjs'
import { Control } from './control.mjs'
import { errorReply, floodReply, jsonReply, rawReply, sendReply } from './http.mjs'
import { readJson, wireShapeProblems, writeJsonBytes } from './json.mjs'
import { deviceOf, findRoute } from './routes.mjs'
import { UPLOAD_BODY_LIMIT } from './files.mjs'

const USER_AGENT = 'brantle-core/0.1.0'
// Where a redirect fault points; a request arriving here with a token is a violation.
const ELSEWHERE = '/elsewhere'
export const UPLOAD_PATH = /^\/api\/pages\/[^/]*\/files$/

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export class App {
  constructor () {
    this.ws = new Workspace()
    this.log = new RequestLog()
    this.faults = new Faults()
    this.control = new Control(this)
    this.inFlight = new Map() // device id -> push or pull requests being answered
    this.docQueries = new Map() // device id -> pages whose last document request had a state vector
  }

  async handle (req) {
    if (req.path.startsWith('/__control/')) {
      sendReply(req.res, req.tooLarge ? errorReply(413, 'too large') : this.control.handle(req))
      return
    }
    const started = process.hrtime.bigint()
    const cpu = process.cpuUsage()
    const entry = this.log.begin(req)
    const violation = (rule, detail) => this.log.violation(entry, rule, detail)
    const reply = await this.answer(req, entry, violation)
    if (reply === null) {
      entry.status = 'closed'
      req.socketDestroy()
      return
    }
    entry.status = reply.status
    sendReply(req.res, reply, { cut: reply.cut })
    // The server's own time for the request, from its whole body to its reply
    // handed to the socket (a delay fault included).
    entry.time_ms = Number(process.hrtime.bigint() - started) / 1e6
    const used = process.cpuUsage(cpu)
    entry.cpu_ms = (used.user + used.system) / 1000
  }

  // The reply to a protocol request, or null to close the connection without one.
  async answer (req, entry, violation) {
    const ua = req.header('user-agent')
    if (ua !== USER_AGENT) violation('user-agent', `User-Agent is ${JSON.stringify(ua ?? null)}, not ${USER_AGENT}`)
    if (req.path === ELSEWHERE) {
      if (req.header('authorization') !== undefined) violation('redirect', 'the token followed a redirect')
      return errorReply(404, 'Not found')
    }
    const upload = req.method === 'POST' && UPLOAD_PATH.test(req.path)
    let json
    const type = req.header('content-type')
    if (!upload) {
      if (req.body.length === 0 && type === 'application/json') violation('json', 'Content-Type: application/json without a body')
      if (req.body.length > 0) {
        if (type !== 'application/json') violation('json', `a JSON body with Content-Type ${JSON.stringify(type ?? null)}`)
        const text = req.body.toString('utf8')
        try {
          json = readJson(text)
        } catch (e) {
          violation('json', `the body is not JSON: ${e.message}`)
          return errorReply(400, 'The body is not valid JSON')
        }
        for (const problem of wireShapeProblems(text)) violation('json', problem)
      }
    }
    if (req.tooLarge) return errorReply(413, 'Too large')
    const found = findRoute(req.method, req.path)
    if (!found.route) {
      violation('route', `${req.method} ${req.path} is no route of the protocol`)
      return found.pathKnown ? errorReply(405, 'Method not allowed') : errorReply(404, 'Not found')
    }
    const [, , needsDevice, handler] = found.route
    const device = needsDevice ? deviceOf(this.ws, req) : null
    if (needsDevice && !device) return errorReply(401, 'The device is not signed in')

    // Push and pull of one device never overlap; document fetches may.
    const cycle = req.path === '/api/sync/v1/push' || req.path === '/api/sync/v1/pull'
    if (cycle) {
      const n = this.inFlight.get(device.id) ?? 0
      if (n > 0) violation('overlap', 'a push or pull while another of this device is being answered')
      this.inFlight.set(device.id, n + 1)
      req.res.once('close', () => this.inFlight.set(device.id, this.inFlight.get(device.id) - 1))
    }

    const fault = this.faults.take(req.method, req.path, Array.isArray(json?.changes) ? json.changes : null)
    const action = fault?.action
    if (action) {
      switch (action.type) {
        case 'delay':
          await sleep(Number(action.ms) || 0)
          break
        case 'close':
          return null
        case 'reply':
          return jsonReply(Number(action.status) || 500, action.json ?? { error: 'fault' })
        case 'raw':
          return rawReply(Number(action.status) || 200, action.content_type ?? null, String(action.body ?? ''))
        case 'flood':
          return floodReply(action)
        case 'redirect':
          return rawReply(Number(action.status) || 302, null, '', [['Location', action.location ?? `${req.tls ? this.address.https : this.address.http}${ELSEWHERE}`]])
      }
    }
    const ctx = {
      ws: this.ws,
      json,
      fault,
      device,
      violation,
      docQueries: (d) => {
        if (!this.docQueries.has(d.id)) this.docQueries.set(d.id, new Set())
        return this.docQueries.get(d.id)
      }
    }
    const reply = handler(ctx, req, found.match)
    if (action?.type === 'apply_then_close') return null
    if (action?.type === 'patch' && reply.headers.some(([k, v]) => k === 'Content-Type' && v === 'application/json')) {
      reply.body = rewrite(reply.body, action)
    }
    if (action?.type === 'half_body') reply.cut = true
    return reply
  }
}

function rewrite (body, action) {
  return writeJsonBytes(patchReply(readJson(body.toString('utf8')), action))
}


// The body limit of a route: uploads take a file of up to 100 MiB.
export const limitOf = (method, path) => (method === 'POST' && UPLOAD_PATH.test(path) ? UPLOAD_BODY_LIMIT : null)
