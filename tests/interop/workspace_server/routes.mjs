// The protocol routes: accounts and devices, bootstrap, push, pull, the
// server lists and the page check. Documents and files have their own modules.

import { isObject, isText, record } from './json.mjs'
import { emptyReply, errorReply, jsonReply } from './http.mjs'
import { bootstrapReply, decodeCursor, pullPage } from './pull.mjs'
import { missingKeys, OPERATION_KEYS, Pusher } from './push.mjs'
import { matchesChange } from './faults.mjs'
import { documentRoute } from './documents.mjs'
import { fileRoute, pageFilesRoute } from './files.mjs'

const SEGMENT = '([^/]*)'

const decode = (s) => {
  try {
    return decodeURIComponent(s)
  } catch {
    return s
  }
}

// Method, path pattern, whether a device token is needed, handler.
export const ROUTES = [
  ['POST', /^\/api\/auth\/login$/, false, login],
  ['POST', /^\/api\/auth\/logout$/, false, logout],
  ['POST', /^\/api\/sync\/v1\/devices$/, false, registerDevice],
  ['DELETE', new RegExp(`^/api/sync/v1/devices/${SEGMENT}$`), true, revokeDevice],
  ['GET', /^\/api\/sync\/v1\/bootstrap$/, true, (ctx) => jsonReply(200, bootstrapReply(ctx.ws, ctx.device))],
  ['POST', /^\/api\/sync\/v1\/push$/, true, push],
  ['GET', /^\/api\/sync\/v1\/pull$/, true, pull],
  ['GET', new RegExp(`^/api/sync/v1/pages/${SEGMENT}/document$`), true, (ctx, req, m) => documentRoute(ctx, req, decode(m[1]))],
  ['GET', /^\/api\/favorites$/, true, (ctx) => jsonReply(200, ctx.ws.lists.favorites)],
  ['GET', /^\/api\/my-work$/, true, (ctx) => jsonReply(200, ctx.ws.lists.my_work)],
  ['GET', /^\/api\/notifications$/, true, (ctx) => jsonReply(200, ctx.ws.lists.notifications)],
  ['GET', new RegExp(`^/api/pages/${SEGMENT}/files$`), true, (ctx, req, m) => pageFilesRoute(ctx, req, decode(m[1]))],
  ['POST', new RegExp(`^/api/pages/${SEGMENT}/files$`), true, (ctx, req, m) => pageFilesRoute(ctx, req, decode(m[1]))],
  ['GET', new RegExp(`^/api/pages/${SEGMENT}$`), true, pageCheck],
  ['GET', new RegExp(`^/api/files/${SEGMENT}/metadata$`), true, (ctx, req, m) => fileRoute(ctx, req, decode(m[1]), true)],
  ['GET', new RegExp(`^/api/files/${SEGMENT}$`), true, (ctx, req, m) => fileRoute(ctx, req, decode(m[1]), false)],
  ['DELETE', new RegExp(`^/api/files/${SEGMENT}$`), true, (ctx, req, m) => fileRoute(ctx, req, decode(m[1]), false)]
]

export function findRoute (method, path) {
  let pathKnown = false
  for (const route of ROUTES) {
    const m = route[1].exec(path)
    if (!m) continue
    pathKnown = true
    if (route[0] === method) return { route, match: m }
  }
  return { pathKnown }
}

function bearer (req) {
  const h = req.header('authorization')
  return isText(h) && h.startsWith('Bearer ') ? h.slice(7) : null
}

export function deviceOf (ws, req) {
  return ws.deviceOfToken(bearer(req))
}

function sessionUser (ws, req) {
  const value = bearer(req)
  return value !== null ? ws.sessions.get(value) : undefined
}

// The login cookie, or one of its faulty forms.
function sessionHeaders (session, variant) {
  const cookie = `teamspace_session=${session}; Path=/; HttpOnly`
  switch (variant) {
    case 'none': return []
    case 'empty': return [['Set-Cookie', 'teamspace_session=; Path=/; HttpOnly']]
    case 'second_in_value': return [['Set-Cookie', `theme=dark; teamspace_session=${session}; Path=/; HttpOnly`]]
    case 'second_header': return [['Set-Cookie', 'theme=dark; Path=/'], ['Set-Cookie', cookie]]
    case 'high_byte': return [['Set-Cookie', Buffer.from(`teamspace_session=${session}; Path=/; Comment=caf\u00e9`, 'latin1').toString('latin1')]]
  }
  return [['Set-Cookie', cookie]]
}

function login (ctx) {
  const { ws, json, fault, violation } = ctx
  if (!isObject(json) || !isText(json.email) || !isText(json.password)) {
    violation('body', 'the login body is not {"email","password"} with two strings')
    return errorReply(400, 'email and password are required')
  }
  const account = ws.accountsByEmail.get(json.email)
  if (!account || account.password !== json.password) return errorReply(401, 'Wrong email or password')
  const session = ws.openSession(account)
  const variant = fault?.action.type === 'login_cookie' ? fault.action.variant : null
  const reply = jsonReply(200, record([['user', record([['id', account.id], ['name', account.name]])]]))
  // The cookie header comes first.
  reply.headers = [...sessionHeaders(session, variant), ...reply.headers]
  return reply
}

function logout (ctx, req) {
  const { ws } = ctx
  const value = bearer(req)
  if (value === null || !ws.sessions.has(value)) return errorReply(401, 'No such session')
  ws.sessions.delete(value)
  return emptyReply(204)
}

function registerDevice (ctx, req) {
  const { ws, json, fault, violation } = ctx
  const userId = sessionUser(ws, req)
  if (userId === undefined) return errorReply(401, 'Sign in first')
  if (!isObject(json) || !isText(json.name) || !isText(json.platform)) {
    violation('body', 'the registration body is not {"name","platform"} with two strings')
    return errorReply(400, 'name and platform are required')
  }
  const device = ws.addDevice(ws.users.get(userId), json.name, json.platform)
  const reply = record([['device_id', device.id], ['token', device.token]])
  if (fault?.action.type === 'device_token') {
    if (fault.action.variant === 'number') reply.token = 17
    else delete reply.token
  }
  return jsonReply(200, reply)
}

function revokeDevice (ctx, req, m) {
  const { ws, device } = ctx
  const id = decode(m[1])
  const target = id !== '' && ws.deviceIds.get(id)
  if (!target || target.revoked || target.userId !== device.userId) return errorReply(404, 'No such device')
  target.revoked = true
  return emptyReply(204)
}

function pageCheck (ctx, req, m) {
  const { ws, device } = ctx
  const page = ws.live(decode(m[1]), 'page')
  if (!page || !ws.visible(device.userId, page)) return errorReply(404, 'Not found')
  const title = page.fields.title?.value
  return jsonReply(200, record([['can_edit', ws.permission(device.userId, page) >= 3], ['id', page.id], ['title', title ?? '']]))
}

function push (ctx) {
  const { ws, json, fault, violation, device } = ctx
  if (!isObject(json) || !Array.isArray(json.changes)) {
    violation('push', 'the push body is not {"changes":[...]}')
    return errorReply(400, 'changes must be an array')
  }
  if (json.changes.length > 100) violation('push', `${json.changes.length} changes in one push (at most 100)`)
  const pusher = new Pusher(ws, violation)
  const action = fault?.action
  const forced = (c) => action?.type === 'force' && ((!fault.changeId && !fault.op) || matchesChange(fault, c))
  const results = []
  for (const change of json.changes) {
    if (!isObject(change)) {
      violation('payload', 'a change is not an object')
      continue
    }
    const missing = missingKeys(change)
    if (missing.length) violation('payload', `${change.op} ${change.id}: missing ${missing.join(', ')}`)
    if (!isText(change.op) || !Object.hasOwn(OPERATION_KEYS, change.op)) violation('payload', `unknown operation ${JSON.stringify(change.op)}`)
    if (!isText(change.id)) continue
    let answer
    if (forced(change)) {
      answer = { status: action.status }
      if (action.current !== undefined) answer.current = action.current
      if (action.reason !== undefined) answer.reason = action.reason
      if (action.epoch !== undefined) answer.epoch = action.epoch
    } else {
      answer = pusher.apply(change, device.userId)
    }
    results.push(record([['id', change.id], ...Object.entries(answer).sort(([a], [b]) => (a < b ? -1 : 1))]))
  }
  let shown = results
  if (action?.type === 'answer_subset' && Array.isArray(action.ids)) shown = results.filter((r) => action.ids.includes(r.id))
  const reply = record([['results', shown], ['server_hlc', ws.clock.tick()]])
  if (action?.type === 'results_object') reply.results = record(shown.map((r) => [r.id, r]))
  return jsonReply(200, reply)
}

function pull (ctx, req) {
  const { ws, device, violation } = ctx
  const limitText = req.param('limit')
  if (limitText !== '500') violation('pull', `limit is ${JSON.stringify(limitText ?? null)}, not 500`)
  const limit = /^\d+$/.test(limitText ?? '') ? Math.min(Number(limitText), 500) : null
  if (!limit) return errorReply(400, 'limit must be a positive whole number')
  const cursorText = req.param('cursor')
  if (cursorText === undefined) violation('pull', 'the pull has no cursor parameter')
  const position = decodeCursor(cursorText ?? '')
  if (position === undefined) {
    violation('pull', `cursor ${JSON.stringify(cursorText)} is not one this server gave`)
    return errorReply(400, 'Unknown cursor')
  }
  const page = pullPage(ws, device, limit, position)
  if (ctx.fault?.action.type === 'same_cursor') {
    page.has_more = true
    page.next_cursor = cursorText ?? ''
  }
  return jsonReply(200, page)
}

