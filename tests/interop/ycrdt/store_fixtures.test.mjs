// The committed store fixtures are exactly what the generator makes with the
// pinned Yjs, and they load in the C++ library to the same state.
import { test } from 'node:test'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { assert, hex, cppApply } from './helpers.mjs'
import { fixtures } from '../gen-fixtures.mjs'

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'fixtures', 'yjs')

for (const f of fixtures()) {
  test(`fixture ${f.file} is current and round-trips`, () => {
    const committed = new Uint8Array(fs.readFileSync(path.join(dir, f.file)))
    assert.equal(hex(committed), hex(f.bytes), 'regenerate with node tests/interop/gen-fixtures.mjs')
    assert.equal(hex(cppApply([committed])), hex(committed))
    const readme = fs.readFileSync(path.join(dir, 'README.md'), 'utf8')
    assert.ok(readme.includes(`\`${f.file}\``))
  })
}
