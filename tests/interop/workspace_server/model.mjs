// The workspace held in memory: accounts, sessions, devices, items with their
// per-field values and clock texts, the change log, permissions and the
// server lists. Every change goes through touch(), which gives the item the
// next change-log position.

import { randomUUID, randomBytes } from 'node:crypto'
import { ServerClock } from './hlc.mjs'
import { record, isText } from './json.mjs'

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
  pagePermission (userId, pageId) {
    const seen = new Set()
    let id = pageId
    while (isText(id) && !seen.has(id)) {
      seen.add(id)
      const level = this.permissions.get(id)?.get(userId)
      if (level !== undefined) return level
      const page = this.live(id, 'page')
      if (!page) return 0
      id = page.fields.parent_id?.value
    }
    return 0
  }

  // The page whose permission an item follows.
  pageOf (item) {
    switch (item.kind) {
      case 'page': return item.id
      case 'database': return item.pageId
      case 'record': return item.pageId
      case 'comment': return item.pageId
    }
    return null
  }

  permission (userId, item) {
    return this.pagePermission(userId, this.pageOf(item))
  }

  visible (userId, item) {
    return this.permission(userId, item) >= 1
  }

  // ---------------------------------------------------------------- pull data

  changeOf (item, userId) {
    if (item.deleted) return record([['deleted', true], ['id', item.id], ['kind', item.kind]])
    return record([['data', this.dataOf(item, userId)], ['id', item.id], ['kind', item.kind]])
  }

  dataOf (item, userId) {
    const f = item.fields
    const clocks = (names) => record(names.filter((n) => f[n]).map((n) => [n, f[n].hlc]))
    const val = (n, dflt = null) => (f[n] ? f[n].value : dflt)
    switch (item.kind) {
      case 'page':
        return record([
          ['clocks', clocks(['icon', 'parent_id', 'title', 'trashed'])],
          ['database_id', item.databaseId], ['document_epoch', item.epoch], ['icon', val('icon')],
          ['parent_id', val('parent_id')], ['permission', this.permission(userId, item)],
          ['record_id', item.recordId], ['revision', item.revision], ['teamspace_id', item.teamspaceId],
          ['title', val('title', '')], ['trashed', val('trashed', false)]
        ])
      case 'database':
        return record([
          ['clocks', clocks(['description', 'schema', 'title'])], ['description', val('description', '')],
          ['page_id', item.pageId], ['permission', this.permission(userId, item)], ['schema', val('schema')],
          ['tasks', item.tasks], ['title', val('title', '')]
        ])
      case 'record': {
        const props = Object.keys(f).filter((n) => n.startsWith('p:')).sort()
        const page = this.items.get(item.pageId)
        const title = page?.fields.title
        const c = clocks(props)
        if (title) c.title = title.hlc
        return record([
          ['clocks', c], ['database_id', item.databaseId], ['page_id', item.pageId],
          ['properties', record(props.map((n) => [n.slice(2), f[n].value]))],
          ['title', title ? title.value : ''], ['unique_id', item.uniqueId]
        ])
      }
      case 'comment':
        return record([
          ['author_id', item.authorId], ['author_name', item.authorName], ['body', val('body', '')],
          ['clocks', clocks(['body', 'resolved'])], ['created_at', item.createdAt], ['page_id', item.pageId],
          ['parent_id', item.parentId], ['resolved', val('resolved', false)]
        ])
    }
    return record([])
  }
}
