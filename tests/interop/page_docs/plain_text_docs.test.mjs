// The committed fixtures must be exactly what real Yjs makes today, so a
// change of the generator or of yjs cannot leave the C++ tests on stale bytes.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'
import { buildDocs } from './plain_text_docs.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const dir = path.join(here, '..', '..', 'fixtures', 'page_docs')

for (const { name, bytes } of buildDocs()) {
  test(`fixture ${name} is current`, () => {
    const stored = new Uint8Array(fs.readFileSync(path.join(dir, `${name}.bin`)))
    assert.deepEqual(stored, bytes)
    // And it loads in Yjs as a document with a "default" fragment.
    const d = new Y.Doc()
    Y.applyUpdate(d, stored)
    assert.ok(d.getXmlFragment('default') instanceof Y.XmlFragment)
  })
}
