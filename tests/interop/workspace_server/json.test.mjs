// The JSON reader and the wire-shape check: numbers keep their text, keys are
// data, and the reader for large bodies gives exactly what lossless-json gives.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import { parse, stringify } from 'lossless-json'
import { readJson, readLargeJson, writeJson, writeJsonBytes, wireShapeProblems } from './json.mjs'

const INPUTS = [
  '{"a":1.0,"b":[-2e5,3,0,-0.5E-3],"c":"x\\"1\\\\","d":null,"e":true,"f":false}',
  '[123456789012345678901234567890,1e400,"12",{"12":12}]',
  '{"__proto__":{"constructor":1},"toString":"x","hasOwnProperty":[]}',
  '{"k\\u00e9y":"\\ud83d\\ude00","s":"a\\u0000b","t":"\\/\\b\\f\\n\\r\\t"}',
  ' { "spaced" : [ 1 , 2 ] } ',
  '"just a string"',
  '-7',
  '[]'
]

test('the large-body reader gives what lossless-json gives, with null-prototype objects', () => {
  for (const text of INPUTS) {
    const expected = writeJson(parse(text))
    for (const read of [readJson, readLargeJson]) {
      const value = read(text)
      assert.equal(writeJson(value), expected, `${read.name}: ${text}`)
      if (value && typeof value === 'object' && !Array.isArray(value) && !value.isLosslessNumber) {
        assert.equal(Object.getPrototypeOf(value), null, text)
      }
    }
  }
  const big = `{"changes":[{"update":"${'A'.repeat(300000)}","n":1.50}]}`
  assert.equal(writeJson(readJson(big)), big)
})

test('the writer gives what lossless-json gives, for small and large values', () => {
  for (const text of INPUTS) {
    const value = readJson(text)
    assert.equal(writeJson(value), stringify(value), text)
    const large = Array.from({ length: 50 }, () => value)
    assert.equal(writeJson(large), stringify(large), text)
    const wide = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`k${i}`, value]))
    assert.equal(writeJson(wide), stringify(wide), text)
    const page = { changes: large, has_more: true, none: undefined, next_cursor: '+/=', nested: { list: large } }
    for (const v of [value, large, wide, page, [...large, undefined]]) {
      assert.equal(writeJsonBytes(v).toString('utf8'), stringify(v), text)
    }
  }
})

test('both readers refuse what is no JSON, and a repeated key with another value', () => {
  for (const text of ['{"a":1,}', '{"a":01}', '[1.]', '{"a":1,"a":2}', '', 'nul', '{"a":"\u0001"}']) {
    assert.throws(() => readJson(text), SyntaxError, text)
    assert.throws(() => readLargeJson(text), SyntaxError, text)
  }
})

test('the wire shape: compact, and keys in the byte order of their UTF-8 text', () => {
  const cases = [
    ['{"a":1,"b":{"c":[{"d":1,"e":2}]}}', 0],
    ['{"a":1, "b":2}', 1],
    ['{"b":1,"a":2}', 1],
    ['{"a":{"z":1},"b":{"y":1,"x":2}}', 1],
    ['{"a":1,"a":1}', 1],
    ['{"ab":1,"a":1}', 1],
    ['{"a\\"":1,"a\\\\":2}', 0],
    ['{"\uff61":1,"\u{10000}":2}', 0],
    ['{"\u{10000}":1,"\uff61":2}', 1],
    ['["b","a",{"a":"z y"}]', 0]
  ]
  for (const [text, count] of cases) assert.equal(wireShapeProblems(text).length, count, text)
})
