// Saves are stored as the editors' updates and folded into the page's state
// later: the stored document must equal the editors' across compactions, a
// kill -9 before the fold, and a trash reset while updates wait in the log.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { startServer, createPage, storedState, Editor, docFromState, contentOf, sleep, rng } from './helpers.mjs'

function typeSome (ed, rand, n) {
  const frag = ed.doc.getXmlFragment('default')
  for (let i = 0; i < n; i++) {
    if (frag.length === 0 || rand() < 0.3) {
      const p = new Y.XmlElement('paragraph')
      p.insert(0, [new Y.XmlText('p' + i)])
      frag.insert(Math.floor(rand() * (frag.length + 1)), [p])
    } else {
      // Whole characters only: an emoji is two UTF-16 units.
      const text = frag.get(Math.floor(rand() * frag.length)).get(0)
      const s = text.toString()
      const insert = rand() < 0.75 || s.length === 0
      let at = Math.floor(rand() * (s.length + (insert ? 1 : 0)))
      if (at > 0 && at < s.length && /[\udc00-\udfff]/.test(s[at])) at--
      if (insert) text.insert(at, ['x', '😀', 'é'][i % 3])
      else text.delete(at, /[\ud800-\udbff]/.test(s[at]) ? 2 : 1)
    }
  }
}

async function until (pred, ms = 20000, what = 'condition') {
  const deadline = Date.now() + ms
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

test('editors typing in bursts converge with the stored document after every compaction', async () => {
  const srv = await startServer()
  try {
    const page = createPage(srv)
    const editors = [new Editor(srv, page), new Editor(srv, page)]
    await Promise.all(editors.map((e) => e.ready()))
    for (let burst = 0; burst < 3; burst++) {
      await Promise.all(editors.map(async (ed, i) => {
        typeSome(ed, rng(100 * burst + i), 40)
        await ed.flush()
      }))
      // Idle: the room folds its log into the state.
      await until(() => srv.tool('log-rows', page).trim() === '0', 20000, 'the compaction')
      await until(() => JSON.stringify(contentOf(editors[0].doc)) === JSON.stringify(contentOf(editors[1].doc)))
      assert.deepEqual(contentOf(docFromState(storedState(srv, page))), contentOf(editors[0].doc), `burst ${burst}`)
    }
    // A newcomer gets the compacted document.
    const late = new Editor(srv, page)
    await late.ready()
    assert.deepEqual(contentOf(late.doc), contentOf(editors[0].doc))
    for (const e of [...editors, late]) e.close()
  } finally {
    await srv.stop()
  }
})

test('an update acknowledged just before a kill -9 is in the document after the restart', async () => {
  const srv = await startServer()
  let again
  try {
    const page = createPage(srv)
    const ed = new Editor(srv, page)
    await ed.ready()
    ed.paragraph('before the crash')
    typeSome(ed, rng(7), 30)
    await ed.flush()
    const want = contentOf(ed.doc)
    await srv.kill9()
    // What the killed process left: the state, its log, or both.
    assert.deepEqual(contentOf(docFromState(storedState(srv, page))), want)
    again = await startServer({ dir: srv.dir })
    assert.equal(again.tool('log-rows', page).trim(), '0')
    assert.deepEqual(contentOf(docFromState(storedState(again, page))), want)
    const reader = new Editor(again, page)
    await reader.ready()
    assert.deepEqual(contentOf(reader.doc), want)
    reader.close()
  } finally {
    if (again) await again.stop()
    else await srv.stop()
  }
})

test('a page trashed while its updates wait in the log keeps them through the restore', async () => {
  const srv = await startServer()
  try {
    const page = createPage(srv)
    const ed = new Editor(srv, page)
    await ed.ready()
    ed.paragraph('typed before the trash')
    typeSome(ed, rng(11), 30)
    await ed.flush()
    const want = contentOf(ed.doc)
    const del = await srv.api('DELETE', `/api/pages/${page}`)
    assert.equal(del.status, 204)
    await ed.closed
    assert.deepEqual(ed.received.at(-1), { type: 'reset' })
    assert.deepEqual(contentOf(docFromState(storedState(srv, page))), want)
    const restore = await srv.api('POST', `/api/pages/${page}/restore`)
    assert.equal(restore.status, 200)
    const back = new Editor(srv, page)
    await back.ready()
    assert.deepEqual(contentOf(back.doc), want)
    back.paragraph('after the restore')
    await back.flush()
    await until(() => srv.tool('log-rows', page).trim() === '0', 20000, 'the compaction')
    assert.deepEqual(contentOf(docFromState(storedState(srv, page))), contentOf(back.doc))
    back.close()
  } finally {
    await srv.stop()
  }
})
