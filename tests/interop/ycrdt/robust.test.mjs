// Malformed and hostile input gives error values, never a crash or a hang;
// deep nesting is handled without recursion.
import { test } from 'node:test'
import * as encoding from 'lib0/encoding'
import { Y, assert, run, toFile, ok, hex } from './helpers.mjs'
import { buildFixtures } from './fixtures.mjs'

test('every prefix and random byte flips of every fixture', () => {
  const files = []
  for (const fx of buildFixtures()) {
    files.push(toFile(Y.encodeStateAsUpdate(fx.doc)))
    for (const u of fx.updates.slice(0, 5)) files.push(toFile(u))
  }
  const r = run('robust', files)
  assert.equal(r.status, 0, r.err)
  assert.ok(Number(Buffer.from(r.out).toString()) > 1000)
})

const bytes = (build) => {
  const e = encoding.createEncoder()
  build(e)
  return encoding.toUint8Array(e)
}
const u = encoding.writeVarUint
const str = encoding.writeVarString

// Each case must be refused with an error value (exit status 2).
const hostile = {
  'truncated header': new Uint8Array([1]),
  'struct count far beyond the data': bytes((e) => { u(e, 1); u(e, 2 ** 52); u(e, 1); u(e, 0) }),
  'client count far beyond the data': bytes((e) => { u(e, 2 ** 40) }),
  'string length far beyond the data': bytes((e) => { u(e, 1); u(e, 1); u(e, 1); u(e, 0); encoding.write(e, 4); u(e, 1); u(e, 2 ** 50) }),
  'var-uint beyond 53 bits': new Uint8Array([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f]),
  'clock overflow': bytes((e) => { u(e, 1); u(e, 1); u(e, 1); u(e, 2 ** 53 - 2); encoding.write(e, 0); u(e, 10); u(e, 0) }),
  'delete range overflow': bytes((e) => { u(e, 0); u(e, 1); u(e, 1); u(e, 1); u(e, 2 ** 53 - 2); u(e, 10) }),
  'delete count beyond the data': bytes((e) => { u(e, 0); u(e, 1); u(e, 1); u(e, 2 ** 45) }),
  'unknown content kind': bytes((e) => { u(e, 1); u(e, 1); u(e, 1); u(e, 0); encoding.write(e, 15); u(e, 1); str(e, 'x') }),
  'unknown type ref': bytes((e) => { u(e, 1); u(e, 1); u(e, 1); u(e, 0); encoding.write(e, 7); u(e, 1); str(e, 'x'); u(e, 99) }),
  'invalid UTF-8': bytes((e) => { u(e, 1); u(e, 1); u(e, 1); u(e, 0); encoding.write(e, 4); u(e, 1); str(e, 'x'); u(e, 2); encoding.write(e, 0xc3); encoding.write(e, 0x28) }),
  'any array count beyond the data': bytes((e) => { u(e, 1); u(e, 1); u(e, 1); u(e, 0); encoding.write(e, 8); u(e, 1); str(e, 'x'); u(e, 2 ** 40) }),
  'deeply nested any': bytes((e) => {
    u(e, 1); u(e, 1); u(e, 1); u(e, 0); encoding.write(e, 8); u(e, 1); str(e, 'x'); u(e, 1)
    for (let i = 0; i < 100000; i++) { encoding.write(e, 117); u(e, 1) }
    encoding.write(e, 126)
  }),
  'empty string struct': bytes((e) => { u(e, 1); u(e, 1); u(e, 1); u(e, 0); encoding.write(e, 4); u(e, 1); str(e, 'x'); str(e, ''); u(e, 0) }),
  'origin pointing forward in the same client': bytes((e) => { u(e, 1); u(e, 1); u(e, 1); u(e, 0); encoding.write(e, 0x84); u(e, 1); u(e, 5); str(e, 'x'); u(e, 0) })
}

for (const [name, update] of Object.entries(hostile)) {
  test(`hostile input is an error value: ${name}`, () => {
    for (const cmd of ['apply', 'merge']) {
      const r = run(cmd, [toFile(update), toFile(new Uint8Array([0, 0]))])
      assert.equal(r.status, 2, `${cmd}: status ${r.status} ${r.err}`)
      assert.ok(r.err.length > 0)
    }
    const d = run('diff', [toFile(update), toFile(new Uint8Array([0]))])
    assert.equal(d.status, 2)
  })
}

test('a state vector that does not decode is an error value', () => {
  const r = run('since', [toFile(new Uint8Array([5, 1])), toFile(new Uint8Array([0, 0]))])
  assert.equal(r.status, 2)
  assert.match(r.err, /state vector/)
})

test('100,000 nested elements load, encode and read without recursion', () => {
  const d = new Y.Doc()
  d.clientID = 1
  const updates = []
  d.on('update', (u) => updates.push(u))
  let el = d.getXmlFragment('default')
  for (const half of [0, 1]) {
    d.transact(() => {
      for (let i = 0; i < 50000; i++) {
        const c = new Y.XmlElement('p')
        el.insert(0, [c])
        el = c
      }
      if (half === 1) el.insert(0, [new Y.XmlText('bottom')])
    })
  }
  const full = Y.encodeStateAsUpdate(d)
  assert.equal(hex(ok('apply', [full])), hex(full))
  assert.equal(Buffer.from(ok('depth', [full])).toString(), '100001 bottom')
  // The lower half first: it waits as pending (and is part of the encoded
  // state), then integrates when the upper half arrives.
  assert.equal(hex(ok('apply', [updates[1], updates[0]])), hex(full))
  const pendingOnly = ok('apply', [updates[1]])
  assert.equal(hex(ok('apply', [pendingOnly, updates[0]])), hex(full))
})
