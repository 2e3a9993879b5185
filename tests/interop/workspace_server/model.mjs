// The workspace held in memory: accounts, sessions, devices, items with their
// per-field values and clock texts, the change log, permissions and the
// server lists. Every change goes through touch(), which gives the item the
// next change-log position.

import { randomUUID, randomBytes } from 'node:crypto'
import { ServerClock } from './hlc.mjs'
import { isText } from './json.mjs'

export const KINDS = ['page', 'database', 'record', 'comment']

export class Workspace {
  constructor () {
    this.reset()
  }

  reset () {
    this.clock = new ServerClock()
    this.accountsByEmail = new Map()
    this.users = new Map() // user id -> account
    this.sessions = new Map() // session value -> user id
    this.devices = new Map() // token -> device
    this.deviceIds = new Map() // device id -> device
    this.items = new Map() // id -> item (tombstones stay, marked deleted)
    this.order = [] // items in creation order: the snapshot's stable order
    this.log = [] // log[seq - 1] = id of the item changed at seq
    this.permissions = new Map() // page id -> Map(user id -> level)
    this.answers = new Map() // change id -> the push answer given first
    this.files = new Map() // file id -> file
    this.uniqueIds = new Map() // database id -> last record number
    this.lists = { favorites: [], my_work: [], notifications: [] }
  }

  // ---------------------------------------------------------------- accounts

  addAccount ({ email, password, name, userId }) {
    const account = { email, password, id: userId || randomUUID(), name: name ?? '', accessEpoch: 1 }
    this.accountsByEmail.set(email, account)
    this.users.set(account.id, account)
    return account
  }

  openSession (account) {
    const value = randomBytes(24).toString('base64url')
    this.sessions.set(value, account.id)
    return value
  }

  addDevice (account, name, platform) {
    const device = { id: randomUUID(), token: randomBytes(32).toString('hex'), userId: account.id, name, platform, revoked: false }
    this.devices.set(device.token, device)
    this.deviceIds.set(device.id, device)
    return device
  }

  deviceOfToken (token) {
    const d = token && this.devices.get(token)
    return d && !d.revoked ? d : null
  }

  raiseAccessEpoch (userId) {
    const account = this.users.get(userId)
    if (account) account.accessEpoch++
    return account ? account.accessEpoch : null
  }

  // ---------------------------------------------------------------- items

  live (id, kind) {
    const item = this.items.get(id)
    return item && !item.deleted && (!kind || item.kind === kind) ? item : null
  }

  touch (item) {
    this.log.push(item.id)
    item.seq = this.log.length
  }

  // A new item with its fields ({name: [value, clock]}); clocks already final.
  create (kind, id, fields, extra) {
    const item = { kind, id, deleted: false, ord: this.order.length, seq: 0, fields: Object.create(null), ...extra }
    for (const [name, [value, hlc]] of Object.entries(fields)) item.fields[name] = { value, hlc }
    this.items.set(id, item)
    this.order.push(item)
    this.touch(item)
    item.createdSeq = item.seq
    return item
  }

  newPage (id, fields, { databaseId = null, recordId = null, teamspaceId = null, creator = null, doc = null } = {}) {
    const page = this.create('page', id, fields, {
      databaseId, recordId, teamspaceId, epoch: randomUUID(), revision: 0, doc
    })
    if (creator) this.setPermission(id, creator, 4)
    return page
  }

  remove (item) {
    item.deleted = true
    item.doc = null
    this.touch(item)
  }

  setPermission (pageId, userId, level) {
    let m = this.permissions.get(pageId)
    if (!m) this.permissions.set(pageId, (m = new Map()))
    if (level === null) m.delete(userId)
    else m.set(userId, level)
  }

  // The permission of an account on a page: its own entry, else its parent's.
  // `cache` (page id -> level) may be shared by the lookups of one request.
  pagePermission (userId, pageId, cache) {
    if (cache?.has(pageId)) return cache.get(pageId)
    const seen = new Set()
    let id = pageId
    let level = 0
    while (isText(id) && !seen.has(id)) {
      seen.add(id)
      const own = this.permissions.get(id)?.get(userId)
      if (own !== undefined) {
        level = own
        break
      }
      const page = this.live(id, 'page')
      if (!page) break
      id = page.fields.parent_id?.value
    }
    cache?.set(pageId, level)
    return level
  }

  // The page whose permission an item follows.
  pageOf (item) {
    return item.kind === 'page' ? item.id : item.pageId
  }

  permission (userId, item, cache) {
    return this.pagePermission(userId, this.pageOf(item), cache)
  }

  visible (userId, item, cache) {
    return this.permission(userId, item, cache) >= 1
  }

  // ---------------------------------------------------------------- pull data

  changeOf (item, userId, cache) {
    const out = Object.create(null)
    if (item.deleted) {
      out.deleted = true
    } else {
      out.data = this.dataOf(item, userId, cache)
    }
    out.id = item.id
    out.kind = item.kind
    return out
  }

  dataOf (item, userId, cache) {
    const f = item.fields
    const val = (n, dflt = null) => (f[n] ? f[n].value : dflt)
    const clocks = (names) => {
      const c = Object.create(null)
      for (const n of names) if (f[n]) c[n] = f[n].hlc
      return c
    }
    const d = Object.create(null)
    switch (item.kind) {
      case 'page':
        d.clocks = clocks(['icon', 'parent_id', 'title', 'trashed'])
        d.database_id = item.databaseId
        d.document_epoch = item.epoch
        d.icon = val('icon')
        d.parent_id = val('parent_id')
        d.permission = this.permission(userId, item, cache)
        d.record_id = item.recordId
        d.revision = item.revision
        d.teamspace_id = item.teamspaceId
        d.title = val('title', '')
        d.trashed = val('trashed', false)
        break
      case 'database':
        d.clocks = clocks(['description', 'schema', 'title'])
        d.description = val('description', '')
        d.page_id = item.pageId
        d.permission = this.permission(userId, item, cache)
        d.schema = val('schema')
        d.tasks = item.tasks
        d.title = val('title', '')
        break
      case 'record': {
        const props = Object.keys(f).filter((n) => n.startsWith('p:')).sort()
        const title = this.items.get(item.pageId)?.fields.title
        d.clocks = clocks(props)
        if (title) d.clocks.title = title.hlc
        d.database_id = item.databaseId
        d.page_id = item.pageId
        d.properties = Object.create(null)
        for (const n of props) d.properties[n.slice(2)] = f[n].value
        d.title = title ? title.value : ''
        d.unique_id = item.uniqueId
        break
      }
      case 'comment':
        d.author_id = item.authorId
        d.author_name = item.authorName
        d.body = val('body', '')
        d.clocks = clocks(['body', 'resolved'])
        d.created_at = item.createdAt
        d.page_id = item.pageId
        d.parent_id = item.parentId
        d.resolved = val('resolved', false)
        break
    }
    return d
  }
}
