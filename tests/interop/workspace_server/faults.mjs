// Fault rules: set through the control API, each matches a method and a path
// (and for the push a change id or operation) and fires once, N times, always,
// or on the n-th match only. What a fired rule does is its `action`; the
// request handlers and the HTTP layer read it.

import { isObject, isText, wholeNumber } from './json.mjs'

export const ACTIONS = ['reply', 'raw', 'delay', 'close', 'half_body', 'patch', 'redirect', 'apply_then_close',
  'answer_subset', 'force', 'results_object', 'same_cursor', 'login_cookie', 'device_token', 'flood']

export class Faults {
  constructor () {
    this.rules = []
    this.nextId = 1
  }

  reset () {
    this.rules = []
  }

  // Adds a rule from its control body; returns its id or an error text.
  add (body) {
    if (!isObject(body) || !isObject(body.action) || !ACTIONS.includes(body.action.type)) {
      return { error: `a rule needs an action whose type is one of ${ACTIONS.join(', ')}` }
    }
    const times = body.times === 'always' ? Infinity : (body.times === undefined ? 1 : wholeNumber(body.times))
    const nth = body.nth === undefined ? null : wholeNumber(body.nth)
    if (times === null || (body.nth !== undefined && (nth === null || nth < 1))) return { error: 'times is a count or "always"; nth a count from 1' }
    const rule = {
      id: this.nextId++,
      method: isText(body.method) ? body.method.toUpperCase() : null,
      path: isText(body.path) ? body.path : null,
      changeId: isText(body.change_id) ? body.change_id : null,
      op: isText(body.op) ? body.op : null,
      times,
      nth,
      matches: 0,
      fired: 0,
      action: body.action
    }
    this.rules.push(rule)
    return { id: rule.id }
  }

  // The first rule that matches this request and fires now; a match counts
  // even when the rule does not fire (for nth).
  take (method, path, changes) {
    for (const rule of this.rules) {
      if (rule.method && rule.method !== method) continue
      if (rule.path && !pathMatches(rule.path, path)) continue
      if ((rule.changeId || rule.op) && !(changes || []).some((c) => matchesChange(rule, c))) continue
      rule.matches++
      const fires = rule.nth !== null ? rule.matches === rule.nth : rule.fired < rule.times
      if (!fires) continue
      rule.fired++
      return rule
    }
    return null
  }

  describe () {
    return this.rules.map((r) => ({ id: r.id, method: r.method, path: r.path, change_id: r.changeId, op: r.op, matches: r.matches, fired: r.fired }))
  }
}

export function matchesChange (rule, change) {
  if (!isObject(change)) return false
  if (rule.changeId && change.id !== rule.changeId) return false
  if (rule.op && change.op !== rule.op) return false
  return true
}

// "*" in a rule's path stands for one path segment.
function pathMatches (pattern, path) {
  if (!pattern.includes('*')) return pattern === path
  const a = pattern.split('/')
  const b = path.split('/')
  return a.length === b.length && a.every((s, i) => s === '*' || s === b[i])
}

// Sets and removes members of a reply object by dotted paths ("user.id").
export function patchReply (value, action) {
  if (!isObject(value)) return value
  if (isObject(action.set)) {
    for (const path of Object.keys(action.set)) setPath(value, path.split('.'), action.set[path])
  }
  if (Array.isArray(action.remove)) {
    for (const path of action.remove) if (isText(path)) removePath(value, path.split('.'))
  }
  return value
}

function setPath (obj, keys, v) {
  for (const k of keys.slice(0, -1)) {
    if (!isObject(obj[k])) obj[k] = Object.create(null)
    obj = obj[k]
  }
  obj[keys[keys.length - 1]] = v
}

function removePath (obj, keys) {
  for (const k of keys.slice(0, -1)) {
    if (!isObject(obj[k])) return
    obj = obj[k]
  }
  delete obj[keys[keys.length - 1]]
}
