// A page edited at once by two editors on the local server and by another
// device on the workspace server, over several sync cycles: at the end the
// editors' documents, the local stored document and the server's document
// are one. Runs inside keyring-session: connecting keeps the device token in
// the Secret Service.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { startServer, storedState, Editor, docFromState, contentOf, rng } from '../doc_socket/helpers.mjs'
import { startWorkspaceServer } from '../workspace_server/harness.mjs'
import { plainText } from '../workspace_server/documents.mjs'

let ts
let srv
let userId
before(async () => {
  ts = await startWorkspaceServer()
  userId = (await ts.control('POST', 'accounts', { email: 'ann@example.com', password: 'pw', name: 'Ann' })).user_id
  srv = await startServer()
  const res = await srv.api('POST', '/api/desktop/connect', { server: ts.url, email: 'ann@example.com', password: 'pw' })
  assert.equal(res.status, 200, await res.text())
})
after(async () => {
  await srv?.stop()
  await ts?.stop()
})

const pieces = ['a', 'word ', '😀', '👩‍👩‍👧', 'ß', '中文', 'é']

// Inserts, deletes and emoji in the page's paragraphs.
function randomEdit (doc, rand) {
  const frag = doc.getXmlFragment('default')
  const r = rand()
  if (r < 0.35 || frag.length === 0) {
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText(pieces[Math.floor(rand() * pieces.length)])])
    frag.insert(Math.floor(rand() * (frag.length + 1)), [p])
  } else if (r < 0.8) {
    const p = frag.get(Math.floor(rand() * frag.length))
    const text = p instanceof Y.XmlElement ? p.get(0) : null
    // At either end: a position inside an emoji would split its surrogate pair.
    if (text instanceof Y.XmlText) text.insert(rand() < 0.5 ? 0 : text.length, pieces[Math.floor(rand() * pieces.length)])
  } else {
    frag.delete(Math.floor(rand() * frag.length), 1)
  }
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64')

async function sync () {
  const res = await srv.api('POST', '/api/desktop/sync')
  assert.equal(res.status, 200, await res.text())
}

// The server's document as plain text (its state view holds no more).
async function serverText (pageId) {
  const state = await ts.state()
  const item = state.items.find((i) => i.id === pageId)
  return item?.document?.text ?? null
}

test('two local editors and another device converge over several cycles', async () => {
  const seed = new Y.Doc()
  const first = new Y.XmlElement('paragraph')
  first.insert(0, [new Y.XmlText('start')])
  seed.getXmlFragment('default').insert(0, [first])
  const page = (await ts.control('POST', 'pages', { owner: userId, title: 'Shared', document: b64(Y.encodeStateAsUpdate(seed)) })).id
  await sync()
  assert.equal(contentOf(docFromState(storedState(srv, page))).xml, '<paragraph>start</paragraph>')

  const editors = [new Editor(srv, page), new Editor(srv, page)]
  await Promise.all(editors.map((e) => e.ready()))
  // The other device starts from the server's document and sends its edits there.
  const remote = new Y.Doc()
  Y.applyUpdate(remote, Y.encodeStateAsUpdate(seed))
  const outgoing = []
  remote.on('update', (u) => outgoing.push(u))

  const rand = rng(24)
  for (let round = 0; round < 5; round++) {
    for (const ed of editors) for (let i = 0; i < 4; i++) randomEdit(ed.doc, rand)
    for (let i = 0; i < 3; i++) randomEdit(remote, rand)
    for (const u of outgoing.splice(0)) await ts.control('POST', 'document', { page_id: page, update: b64(u) })
    await Promise.all(editors.map((e) => e.flush()))
    await sync()
  }
  // Everything typed is saved; one cycle sends it, the next brings back the rest.
  await Promise.all(editors.map((e) => e.flush()))
  await sync()
  await sync()

  const stored = contentOf(docFromState(storedState(srv, page))).xml
  const deadline = Date.now() + 20000
  while (editors.some((e) => contentOf(e.doc).xml !== stored) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  for (const ed of editors) assert.equal(contentOf(ed.doc).xml, stored)
  assert.equal(await serverText(page), plainText(docFromState(storedState(srv, page))))
  assert.ok(stored.includes('<paragraph>'))
  // The other device's edits reached the editors.
  Y.applyUpdate(remote, storedState(srv, page))
  assert.equal(contentOf(remote).xml, stored)
  const violations = await ts.violations()
  assert.deepEqual(violations, [])
})
