// The control API under /__control/: what tests use to set the server up, act
// as another device, add faults and read the log, the state and the
// violations. Its requests are not logged and not checked.

import { randomUUID } from 'node:crypto'
import * as Y from 'yjs'
import { decodeBase64, isObject, isText, readJson, record, wholeNumber } from './json.mjs'
import { emptyReply, errorReply, jsonReply } from './http.mjs'
import { docFromBase64, documentView } from './documents.mjs'
import { addFile, fileView } from './files.mjs'
import { applies } from './push.mjs'

class Refusal extends Error {}
const need = (ok, message) => {
  if (!ok) throw new Refusal(message)
}
const text = (v, dflt) => (isText(v) ? v : dflt)

export class Control {
  constructor (app) {
    const { ws, log, faults } = app
    this.app = app
    this.ws = ws
    this.log = log
    this.faults = faults
  }

  handle (req) {
    let body = null
    if (req.body.length) {
      try {
        body = readJson(req.body.toString('utf8'))
      } catch (e) {
        return errorReply(400, `control body: ${e.message}`)
      }
    }
    const name = req.path.slice('/__control/'.length)
    const handler = this.routes()[`${req.method} ${name}`]
    if (!handler) return errorReply(404, `no control route ${req.method} ${name}`)
    try {
      const out = handler(isObject(body) ? body : Object.create(null), body)
      return out === undefined ? emptyReply(204) : (out.status && out.headers ? out : jsonReply(200, out))
    } catch (e) {
      if (e instanceof Refusal) return errorReply(400, e.message)
      throw e
    }
  }

  routes () {
    const ws = this.ws
    return {
      'POST reset': () => {
        ws.reset()
        this.log.reset()
        this.faults.reset()
        this.app.docQueries.clear()
      },
      'POST accounts': (b) => {
        need(isText(b.email) && isText(b.password), 'email and password are required')
        const account = ws.addAccount({ email: b.email, password: b.password, name: text(b.name, ''), userId: text(b.user_id, null) })
        return { user_id: account.id }
      },
      'POST devices': (b) => {
        const account = isText(b.user_id) ? ws.users.get(b.user_id) : ws.accountsByEmail.get(b.email)
        need(account, 'unknown account')
        const device = ws.addDevice(account, text(b.name, 'test device'), text(b.platform, 'windows'))
        return { device_id: device.id, token: device.token }
      },
      'POST revoke': (b) => {
        const device = isText(b.token) ? ws.devices.get(b.token) : ws.deviceIds.get(b.device_id)
        if (!device) return errorReply(404, 'no such device')
        device.revoked = true
      },
      'POST pages': (b) => this.seedPage(b),
      'POST databases': (b) => {
        const page = ws.live(b.page_id, 'page')
        need(page, 'unknown page')
        const id = this.freshId(b.id)
        const stamp = () => ws.clock.tick()
        ws.create('database', id, {
          title: [text(b.title, ''), stamp()], description: [text(b.description, ''), stamp()], schema: [b.schema ?? [], stamp()]
        }, { pageId: page.id, tasks: Array.isArray(b.tasks) ? b.tasks : [] })
        return { id }
      },
      'POST records': (b) => {
        const db = ws.live(b.database_id, 'database')
        need(db, 'unknown database')
        const id = this.freshId(b.id)
        const page = this.seedPage({ id: b.page_id, parent_id: db.pageId, title: b.title, database_id: db.id, record_id: id })
        const stamp = () => ws.clock.tick()
        const props = isObject(b.properties) ? b.properties : Object.create(null)
        const fields = {}
        for (const k of Object.keys(props)) fields[`p:${k}`] = [props[k], stamp()]
        const unique = (ws.uniqueIds.get(db.id) ?? 0) + 1
        ws.uniqueIds.set(db.id, unique)
        ws.create('record', id, fields, { databaseId: db.id, pageId: page.id, uniqueId: unique })
        return { id, page_id: page.id, epoch: page.epoch }
      },
      'POST comments': (b) => {
        const page = ws.live(b.page_id, 'page')
        need(page, 'unknown page')
        const id = this.freshId(b.id)
        const author = isText(b.author_id) ? ws.users.get(b.author_id) : null
        ws.create('comment', id, { body: [text(b.body, ''), ws.clock.tick()], resolved: [b.resolved === true, ws.clock.tick()] }, {
          pageId: page.id,
          parentId: text(b.parent_id, null),
          authorId: text(b.author_id, null),
          authorName: text(b.author_name, author?.name ?? ''),
          createdAt: text(b.created_at, new Date().toISOString())
        })
        return { id }
      },
      'POST files': (b) => {
        need(ws.live(b.page_id, 'page'), 'unknown page')
        const bytes = isText(b.data) ? decodeBase64(b.data) : Buffer.alloc(0)
        need(bytes, 'data must be Base64')
        const file = addFile(ws, { id: text(b.id, undefined), pageId: b.page_id, name: text(b.name, 'file'), mime: text(b.mime, 'application/octet-stream'), bytes, createdAt: text(b.created_at, undefined) })
        return fileView(file)
      },
      'POST edit': (b) => {
        let item = ws.live(b.id)
        need(item, 'unknown item')
        need(isText(b.field), 'field is required')
        // A record's title lives on its page.
        if (item.kind === 'record' && b.field === 'title') item = ws.live(item.pageId, 'page')
        const hlc = ws.clock.tick()
        item.fields[b.field] = { value: b.value ?? null, hlc }
        ws.touch(item)
        if (item.kind === 'page' && item.recordId && ws.live(item.recordId)) ws.touch(ws.live(item.recordId))
        return { hlc }
      },
      'POST document': (b) => {
        const page = ws.live(b.page_id, 'page')
        need(page, 'unknown page')
        const update = decodeBase64(b.update)
        need(update && update.length, 'update must be Base64 of a Yjs update')
        const doc = page.doc ?? new Y.Doc()
        need(applies(doc, update), 'the update does not apply')
        Y.applyUpdate(doc, update)
        page.doc = doc
        page.revision++
        ws.touch(page)
        return { revision: page.revision }
      },
      'POST delete': (b) => {
        const item = ws.live(b.id)
        need(item, 'unknown item')
        ws.remove(item)
      },
      'POST restore': (b) => {
        const page = ws.live(b.page_id, 'page')
        need(page, 'unknown page')
        page.doc = this.doc(b.document) ?? new Y.Doc()
        page.epoch = randomUUID()
        page.revision++
        ws.touch(page)
        return { epoch: page.epoch, revision: page.revision }
      },
      'POST permission': (b) => {
        need(ws.live(b.page_id, 'page') && ws.users.has(b.user_id), 'unknown page or account')
        const level = b.level === null ? null : wholeNumber(b.level)
        need(level === null || (level >= 0 && level <= 4), 'level is 0 to 4 or null')
        ws.setPermission(b.page_id, b.user_id, level)
        return { access_epoch: ws.raiseAccessEpoch(b.user_id) }
      },
      'POST access-epoch': (b) => {
        need(ws.users.has(b.user_id), 'unknown account')
        return { access_epoch: ws.raiseAccessEpoch(b.user_id) }
      },
      'POST lists': (b) => {
        for (const key of ['favorites', 'my_work', 'notifications']) if (Object.hasOwn(b, key)) ws.lists[key] = b[key]
      },
      'POST faults': (b) => {
        const out = this.faults.add(b)
        need(!out.error, out.error)
        return out
      },
      'DELETE faults': () => this.faults.reset(),
      'GET faults': () => this.faults.describe(),
      'GET log': () => ({ entries: this.log.entries }),
      'GET violations': () => this.log.violations,
      'POST violations/clear': () => {
        const v = this.log.violations
        this.log.violations = []
        return v
      },
      'GET state': () => this.state()
    }
  }

  freshId (id) {
    const out = text(id, randomUUID())
    need(!this.ws.items.has(out), `an item ${out} exists already`)
    return out
  }

  doc (base64) {
    try {
      return docFromBase64(base64)
    } catch (e) {
      throw new Refusal(e.message)
    }
  }

  seedPage (b) {
    const ws = this.ws
    const id = this.freshId(b.id)
    const parent = text(b.parent_id, null)
    need(parent === null || ws.live(parent, 'page'), 'unknown parent page')
    const stamp = () => ws.clock.tick()
    const page = ws.newPage(id, {
      title: [text(b.title, ''), stamp()], icon: [text(b.icon, '📄'), stamp()],
      parent_id: [parent, stamp()], trashed: [b.trashed === true, stamp()]
    }, {
      databaseId: text(b.database_id, null), recordId: text(b.record_id, null), teamspaceId: text(b.teamspace_id, null),
      creator: text(b.owner, null), doc: this.doc(b.document)
    })
    return { id, epoch: page.epoch, revision: page.revision }
  }

  state () {
    const ws = this.ws
    const items = [...ws.order].map((item) => {
      const out = { kind: item.kind, id: item.id, deleted: item.deleted, seq: item.seq, fields: item.fields }
      for (const k of ['databaseId', 'recordId', 'teamspaceId', 'pageId', 'parentId', 'authorId', 'authorName', 'createdAt', 'uniqueId', 'tasks', 'epoch', 'revision']) {
        if (item[k] !== undefined) out[k.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`)] = item[k]
      }
      if (item.kind === 'page') {
        out.permissions = record([...(ws.permissions.get(item.id) ?? new Map())])
        out.document = documentView(item.doc)
      }
      return out
    })
    return {
      accounts: [...ws.users.values()].map((a) => ({ id: a.id, email: a.email, name: a.name, access_epoch: a.accessEpoch })),
      devices: [...ws.deviceIds.values()].map((d) => ({ id: d.id, user_id: d.userId, name: d.name, platform: d.platform, revoked: d.revoked })),
      items,
      files: [...ws.files.values()].map(fileView),
      lists: ws.lists,
      server_hlc: ws.clock.text(),
      log_length: ws.log.length,
      violations: this.log.violations
    }
  }
}
