// Writes the documents of plain_text_docs.mjs into tests/fixtures/page_docs.
// Run from tests/interop: node page_docs/write_plain_text_docs.mjs
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildDocs } from './plain_text_docs.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const out = path.join(here, '..', '..', 'fixtures', 'page_docs')
fs.mkdirSync(out, { recursive: true })
for (const { name, bytes } of buildDocs()) fs.writeFileSync(path.join(out, `${name}.bin`), bytes)
