// Shared pieces of this folder's tests: a started server per test file with
// a reset and a violation check around every test, outbox payloads as the
// client builds them, clock texts and Yjs documents of paragraphs.

import { before, after, beforeEach, afterEach } from 'node:test'
import { randomUUID } from 'node:crypto'
import * as Y from 'yjs'
import { startWorkspaceServer, expectNoViolations } from './harness.mjs'

// The server of the calling test file; `srv.s` is set once `before` ran.
export function useServer (options) {
  const srv = { s: null }
  before(async () => { srv.s = await startWorkspaceServer(options) })
  after(async () => { await srv.s.stop() })
  beforeEach(async () => { await srv.s.reset() })
  afterEach(async () => { await expectNoViolations(srv.s) })
  return srv
}

export const uuid = () => randomUUID()

const NODE = 'abcdef0123456789abcdef0123456789'
// A clock text of the client's form.
export const hlc = (ms, counter = 0, node = NODE) => `${String(ms).padStart(13, '0')}.${String(counter).padStart(5, '0')}.${node}`
// A clock far ahead of the server's own stamps, and one before them.
export const LATE = (n = 0) => hlc(9000000000000 + n)
export const EARLY = (n = 0) => hlc(1000000000000 + n)

export const pageCreate = (pageId, { parent = null, title = 'Page', icon = '📄', clocks = {} } = {}) => ({
  clocks: { icon: '', parent_id: '', title: '', ...clocks },
  icon,
  id: uuid(),
  op: 'page.create',
  page_id: pageId,
  parent_id: parent,
  title,
  ...(parent === null ? { visibility: 'private' } : {})
})

export const pageUpdate = (pageId, field, value, clock) => ({ field, hlc: clock, id: uuid(), op: 'page.update', page_id: pageId, value })
export const pageTrash = (pageId, trash = true) => ({ id: uuid(), op: trash ? 'page.trash' : 'page.restore', page_id: pageId })
export const pageDocument = (pageId, epoch, update) => ({ epoch, id: uuid(), op: 'page.document', page_id: pageId, update: Buffer.from(update).toString('base64') })
export const databaseCreate = (databaseId, pageId, { title = 'DB', schema = [] } = {}) => ({
  clocks: { description: '', schema: '', title: '' }, database_id: databaseId, description: '', id: uuid(), op: 'database.create', page_id: pageId, schema, title
})
export const databaseUpdate = (databaseId, field, value, clock) => ({ database_id: databaseId, field, hlc: clock, id: uuid(), op: 'database.update', value })
export const recordCreate = (recordId, databaseId, pageId, { title = 'Row', properties = {}, clocks = {} } = {}) => ({
  clocks: { title: '', ...clocks }, database_id: databaseId, id: uuid(), op: 'record.create', page_id: pageId, properties, record_id: recordId, title
})
export const recordSet = (recordId, field, value, clock) => ({ field, hlc: clock, id: uuid(), op: 'record.set', record_id: recordId, value })
export const commentCreate = (commentId, pageId, { body = 'Hi', parent = null } = {}) => ({ body, comment_id: commentId, id: uuid(), op: 'comment.create', page_id: pageId, parent_id: parent })
export const commentUpdate = (commentId, member) => ({ ...member, comment_id: commentId, id: uuid(), op: 'comment.update' })
export const commentDelete = (commentId) => ({ comment_id: commentId, id: uuid(), op: 'comment.delete' })

// A document of paragraphs in the "default" fragment.
export function paragraphsDoc (texts, clientID) {
  const doc = new Y.Doc()
  if (clientID !== undefined) doc.clientID = clientID
  const fragment = doc.getXmlFragment('default')
  fragment.insert(0, texts.map((t) => {
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText(t)])
    return p
  }))
  return doc
}

export const b64 = (bytes) => Buffer.from(bytes).toString('base64')

export async function push (s, token, changes) {
  return s.call('POST', '/api/sync/v1/push', { token, body: { changes } })
}

export async function pullAll (s, token, cursor = '') {
  const pages = []
  for (;;) {
    const res = await s.call('GET', `/api/sync/v1/pull?limit=500&cursor=${encodeURIComponent(cursor)}`, { token })
    if (res.status !== 200) throw new Error(`pull answered ${res.status}: ${res.text}`)
    pages.push(res.json)
    cursor = res.json.next_cursor
    if (!res.json.has_more) return { pages, cursor, changes: pages.flatMap((p) => p.changes) }
  }
}
