// The push: each change of the outbox is applied by its operation, answered
// once and the answer remembered by change id, so that a change sent again is
// answered the same way and changes nothing.

import * as Y from 'yjs'
import { decodeBase64, has, isObject, isText, record, sameValue } from './json.mjs'
import { parseHlc } from './hlc.mjs'

// The keys every payload of an operation carries.
export const OPERATION_KEYS = {
  'page.create': ['clocks', 'icon', 'id', 'op', 'page_id', 'parent_id', 'title'],
  'page.update': ['field', 'hlc', 'id', 'op', 'page_id', 'value'],
  'page.trash': ['id', 'op', 'page_id'],
  'page.restore': ['id', 'op', 'page_id'],
  'page.document': ['epoch', 'id', 'op', 'page_id', 'update'],
  'database.create': ['clocks', 'database_id', 'description', 'id', 'op', 'page_id', 'schema', 'title'],
  'database.update': ['database_id', 'field', 'hlc', 'id', 'op', 'value'],
  'record.create': ['clocks', 'database_id', 'id', 'op', 'page_id', 'properties', 'record_id', 'title'],
  'record.set': ['field', 'hlc', 'id', 'op', 'record_id', 'value'],
  'comment.create': ['body', 'comment_id', 'id', 'op', 'page_id', 'parent_id'],
  'comment.update': ['comment_id', 'id', 'op'],
  'comment.delete': ['comment_id', 'id', 'op']
}

// Missing keys of a payload (a comment.update needs "body" or "resolved").
export function missingKeys (change) {
  const keys = OPERATION_KEYS[change.op]
  if (!keys) return []
  const missing = keys.filter((k) => !has(change, k))
  if (change.op === 'comment.update' && !has(change, 'body') && !has(change, 'resolved')) missing.push('body or resolved')
  return missing
}

const rejected = (reason) => ({ status: 'rejected', reason })
const applied = (epoch) => (epoch === undefined ? { status: 'applied' } : { status: 'applied', epoch })

export class Pusher {
  constructor (ws, violation) {
    this.ws = ws
    this.violation = violation // (rule, detail) => void
  }

  // A creation's clock for a field: the given text, or the server's stamp when empty or absent.
  creationClock (clocks, name) {
    const hlc = isObject(clocks) ? clocks[name] : undefined
    if (isText(hlc) && hlc !== '') {
      if (parseHlc(hlc)) {
        this.ws.clock.observe(hlc)
        return hlc
      }
      this.violation('clock', `clocks.${name} "${hlc}" is no clock text`)
    }
    return this.ws.clock.tick()
  }

  // The conflict rule: a later clock wins, the same clock with the same value
  // counts as applied, anything else is superseded by the stored value.
  merge (item, name, value, hlc) {
    const ws = this.ws
    if (!isText(hlc) || hlc === '') hlc = ws.clock.tick()
    else ws.clock.observe(hlc)
    const cur = item.fields[name]
    if (cur && hlc <= cur.hlc) {
      if (hlc === cur.hlc && sameValue(value, cur.value)) return applied()
      return { status: 'superseded', current: record([['hlc', cur.hlc], ['value', cur.value]]) }
    }
    item.fields[name] = { value, hlc }
    this.changed(item)
    return applied()
  }

  changed (item) {
    this.ws.touch(item)
    // A record carries its page's title.
    if (item.kind === 'page' && item.recordId) {
      const rec = this.ws.live(item.recordId, 'record')
      if (rec) this.ws.touch(rec)
    }
  }

  // Answers one change; `user` is the pushing device's account.
  apply (change, user) {
    const id = change.id
    if (this.ws.answers.has(id)) return { ...this.ws.answers.get(id) }
    const answer = this.run(change, user)
    this.ws.answers.set(id, answer)
    return { ...answer }
  }

  run (c, user) {
    const ws = this.ws
    for (const key of ['hlc']) {
      if (has(c, key) && isText(c[key]) && c[key] !== '' && !parseHlc(c[key])) {
        this.violation('clock', `change ${c.id}: "${c[key]}" is no clock text`)
        return rejected('invalid clock')
      }
    }
    const canEdit = (item) => ws.permission(user, item) >= 3
    const canComment = (item) => ws.permission(user, item) >= 2
    switch (c.op) {
      case 'page.create': {
        if (!isText(c.page_id) || ws.items.has(c.page_id)) return rejected('the page exists already')
        const parent = c.parent_id ?? null
        if (parent !== null) {
          const p = ws.live(parent, 'page')
          if (!p) return rejected('unknown parent page')
          if (!canEdit(p)) return rejected('you cannot edit the parent page')
        }
        const page = ws.newPage(c.page_id, {
          title: [c.title, this.creationClock(c.clocks, 'title')],
          icon: [c.icon, this.creationClock(c.clocks, 'icon')],
          parent_id: [parent, this.creationClock(c.clocks, 'parent_id')],
          trashed: [false, ws.clock.tick()]
        }, { creator: user })
        return applied(page.epoch)
      }
      case 'page.update': {
        const page = ws.live(c.page_id, 'page')
        if (!page) return rejected('unknown page')
        if (!canEdit(page)) return rejected('you can only read this page')
        if (!['title', 'icon', 'parent_id'].includes(c.field)) return rejected('unknown field')
        if (c.field === 'parent_id' && c.value !== null && !ws.live(c.value, 'page')) return rejected('unknown parent page')
        return this.merge(page, c.field, c.value, c.hlc)
      }
      case 'page.trash':
      case 'page.restore': {
        const page = ws.live(c.page_id, 'page')
        if (!page) return rejected('unknown page')
        if (!canEdit(page)) return rejected('you can only read this page')
        return this.merge(page, 'trashed', c.op === 'page.trash', null)
      }
      case 'page.document': return this.document(c, user)
      case 'database.create': {
        if (!isText(c.database_id) || ws.items.has(c.database_id)) return rejected('the database exists already')
        const page = ws.live(c.page_id, 'page')
        if (!page) return rejected('unknown page')
        if (!canEdit(page)) return rejected('you can only read this page')
        ws.create('database', c.database_id, {
          title: [c.title, this.creationClock(c.clocks, 'title')],
          description: [c.description, this.creationClock(c.clocks, 'description')],
          schema: [c.schema, this.creationClock(c.clocks, 'schema')]
        }, { pageId: page.id, tasks: [] })
        return applied()
      }
      case 'database.update': {
        const db = ws.live(c.database_id, 'database')
        if (!db) return rejected('unknown database')
        if (!canEdit(db)) return rejected('you can only read this database')
        if (!['title', 'description', 'schema'].includes(c.field)) return rejected('unknown field')
        return this.merge(db, c.field, c.value, c.hlc)
      }
      case 'record.create': {
        if (!isText(c.record_id) || ws.items.has(c.record_id)) return rejected('the record exists already')
        if (!isText(c.page_id) || ws.items.has(c.page_id)) return rejected('the record page exists already')
        const db = ws.live(c.database_id, 'database')
        if (!db) return rejected('unknown database')
        if (!canEdit(db)) return rejected('you can only read this database')
        const page = ws.newPage(c.page_id, {
          title: [c.title, this.creationClock(c.clocks, 'title')],
          icon: ['📄', ws.clock.tick()],
          parent_id: [db.pageId, ws.clock.tick()],
          trashed: [false, ws.clock.tick()]
        }, { databaseId: db.id, recordId: c.record_id })
        const fields = {}
        const props = isObject(c.properties) ? c.properties : Object.create(null)
        for (const key of Object.keys(props)) fields[`p:${key}`] = [props[key], this.creationClock(c.clocks, `p:${key}`)]
        const unique = (ws.uniqueIds.get(db.id) ?? 0) + 1
        ws.uniqueIds.set(db.id, unique)
        ws.create('record', c.record_id, fields, { databaseId: db.id, pageId: page.id, uniqueId: unique })
        return applied(page.epoch)
      }
      case 'record.set': {
        const rec = ws.live(c.record_id, 'record')
        if (!rec) return rejected('unknown record')
        if (!canEdit(rec)) return rejected('you can only read this record')
        if (!isText(c.field) || c.field === '') return rejected('unknown field')
        return this.merge(rec, `p:${c.field}`, c.value, c.hlc)
      }
      case 'comment.create': {
        if (!isText(c.comment_id) || ws.items.has(c.comment_id)) return rejected('the comment exists already')
        const page = ws.live(c.page_id, 'page')
        if (!page) return rejected('unknown page')
        if (!canComment(page)) return rejected('you cannot comment on this page')
        const parent = c.parent_id ?? null
        if (parent !== null && !ws.live(parent, 'comment')) return rejected('unknown parent comment')
        const account = ws.users.get(user)
        ws.create('comment', c.comment_id, {
          body: [c.body, ws.clock.tick()], resolved: [false, ws.clock.tick()]
        }, { pageId: page.id, parentId: parent, authorId: user, authorName: account?.name ?? '', createdAt: new Date().toISOString() })
        return applied()
      }
      case 'comment.update':
      case 'comment.delete': {
        const comment = ws.live(c.comment_id, 'comment')
        if (!comment) return rejected('unknown comment')
        if (!canComment(comment)) return rejected('you cannot comment on this page')
        if (c.op === 'comment.delete') {
          ws.remove(comment)
          return applied()
        }
        return this.merge(comment, has(c, 'body') ? 'body' : 'resolved', has(c, 'body') ? c.body : c.resolved, null)
      }
    }
    return rejected('unknown operation')
  }

  document (c, user) {
    const ws = this.ws
    const page = ws.live(c.page_id, 'page')
    if (!page) return rejected('unknown page')
    if (ws.permission(user, page) < 3) return rejected('you can only read this page')
    if (c.epoch !== null && c.epoch !== undefined && c.epoch !== page.epoch) {
      return rejected('the page was restored to an earlier version')
    }
    const update = decodeBase64(c.update)
    if (!update || update.length === 0) return rejected('the update is not Base64 of a Yjs update')
    const doc = page.doc ?? new Y.Doc()
    if (!applies(doc, update)) return rejected('the update does not apply')
    try {
      Y.applyUpdate(doc, update)
    } catch {
      return rejected('the update does not apply')
    }
    page.doc = doc
    page.revision++
    ws.touch(page)
    return applied(page.epoch)
  }
}

// Whether an update decodes and everything it builds on is in the document
// (an update with missing dependencies would be held back, not applied).
export function applies (doc, update) {
  let meta
  try {
    Y.decodeUpdate(update)
    meta = Y.parseUpdateMeta(update)
  } catch {
    return false
  }
  const sv = Y.decodeStateVector(Y.encodeStateVector(doc))
  for (const [client, from] of meta.from) {
    if (from > (sv.get(client) ?? 0)) return false
  }
  return true
}
