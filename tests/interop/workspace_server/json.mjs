// JSON as the wire carries it: numbers stay as their text (LosslessNumber), so
// 1 and 1.0 differ and values beyond 2^53 survive; every object read from the
// wire has a null prototype, so a key like "__proto__" or "constructor" is data.

import { parse, stringify, isLosslessNumber, LosslessNumber } from 'lossless-json'

export { isLosslessNumber, LosslessNumber }

function detach (value) {
  if (Array.isArray(value)) return value.map(detach)
  if (value !== null && typeof value === 'object' && !isLosslessNumber(value)) {
    const out = Object.create(null)
    for (const key of Object.keys(value)) out[key] = detach(value[key])
    return out
  }
  return value
}

// Bodies up to this size go through lossless-json's reader. It builds strings
// character by character (seconds for the multi-megabyte Base64 of a large
// document, milliseconds for a push of 100 changes), so larger bodies take the
// equivalent path of readLargeJson.
const LOSSLESS_READER_LIMIT = 16 * 1024

// Parses JSON text; throws SyntaxError (duplicate keys with different values included).
export function readJson (text) {
  return text.length <= LOSSLESS_READER_LIMIT ? detach(parse(text)) : readLargeJson(text)
}

// The same result as lossless-json's reader, by the engine's own parser: every
// number outside strings is first rewritten as a marked string holding its
// text, which the reviver turns back into a LosslessNumber. Throws SyntaxError,
// also for any repeated key.
export function readLargeJson (text) {
  const mark = `\\u0000${Math.random().toString(36).slice(2)}:`
  const pieces = []
  let last = 0
  const keys = []
  let i = 0
  const n = text.length
  while (i < n) {
    const c = text.charCodeAt(i)
    if (c === 0x22) {
      const end = stringEnd(text, i)
      const top = keys[keys.length - 1]
      if (top && top.wantKey) {
        const key = text.slice(i, end + 1)
        if (top.seen.has(key)) throw new SyntaxError(`Duplicate key ${key}`)
        top.seen.add(key)
        top.wantKey = false
      }
      i = end + 1
    } else if (c === 0x2d || (c >= 0x30 && c <= 0x39)) {
      let j = i + 1
      while (j < n && /[0-9eE+.-]/.test(text[j])) j++
      const number = text.slice(i, j)
      if (!JSON_NUMBER.test(number)) throw new SyntaxError(`Invalid number ${number} at position ${i}`)
      pieces.push(text.slice(last, i), `"${mark}${number}"`)
      last = j
      i = j
    } else {
      if (c === 0x7b) keys.push({ wantKey: true, seen: new Set() })
      else if (c === 0x5b) keys.push(null)
      else if (c === 0x7d || c === 0x5d) keys.pop()
      else if (c === 0x2c && keys[keys.length - 1]) keys[keys.length - 1].wantKey = true
      i++
    }
  }
  if (pieces.length === 0) return detach(JSON.parse(text))
  pieces.push(text.slice(last))
  const prefix = JSON.parse(`"${mark}"`)
  return detach(JSON.parse(pieces.join(''), (key, value) => {
    if (typeof value === 'string' && value.startsWith(prefix)) return new LosslessNumber(value.slice(prefix.length))
    return value
  }))
}

const JSON_NUMBER = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/

// The index of the quote that closes the string opened at `start`.
function stringEnd (text, start) {
  let j = start
  for (;;) {
    j = text.indexOf('"', j + 1)
    if (j < 0) return text.length
    let backslashes = 0
    while (text.charCodeAt(j - 1 - backslashes) === 0x5c) backslashes++
    if (backslashes % 2 === 0) return j
  }
}

// Compact JSON text of a value (numbers written from their original text).
// Small values go through lossless-json's writer; larger ones through the
// engine's (withMarkedNumbers): the same output, several times faster.
export function writeJson (value) {
  if (!large(value)) return stringify(value)
  return withMarkedNumbers((write) => write(value))
}

// The compact JSON of a value as UTF-8 bytes. A large array is encoded element
// by element: encoding one long string that holds characters outside ASCII
// (every page's icon) costs several times more than encoding its pieces.
export function writeJsonBytes (value) {
  if (!large(value)) return Buffer.from(stringify(value))
  return withMarkedNumbers((write) => {
    const parts = []
    const put = (v) => {
      if (Array.isArray(v) && v.length >= 20) {
        parts.push(OPEN_ARRAY)
        v.forEach((e, i) => {
          if (i) parts.push(COMMA)
          parts.push(Buffer.from(write(e === undefined ? null : e)))
        })
        parts.push(CLOSE_ARRAY)
      } else if (v !== null && typeof v === 'object' && !isLosslessNumber(v) && !Array.isArray(v) && hasLargeArray(v)) {
        parts.push(OPEN_OBJECT)
        let first = true
        for (const key of Object.keys(v)) {
          if (v[key] === undefined) continue
          parts.push(Buffer.from(`${first ? '' : ','}${JSON.stringify(key)}:`))
          first = false
          put(v[key])
        }
        parts.push(CLOSE_OBJECT)
      } else {
        parts.push(Buffer.from(write(v)))
      }
    }
    put(value)
    return Buffer.concat(parts)
  })
}

const [OPEN_ARRAY, CLOSE_ARRAY, OPEN_OBJECT, CLOSE_OBJECT, COMMA] = ['[', ']', '{', '}', ','].map((c) => Buffer.from(c))

const large = (value) => value !== null && typeof value === 'object' && !isLosslessNumber(value) &&
  (Array.isArray(value) ? value.length >= 20 : Object.keys(value).length >= 20 || hasLargeArray(value))

// Runs fn with a writer built on JSON.stringify that writes each LosslessNumber
// as its text: while it runs, LosslessNumber has a toJSON giving a marked string,
// which the writer then replaces by the number's text.
function withMarkedNumbers (fn) {
  const nonce = Math.random().toString(36).slice(2)
  const pattern = new RegExp(`"\\\\u0000${nonce}:([^"]*)"`, 'g')
  const prefix = `"\\u0000${nonce}:`
  const proto = LosslessNumber.prototype
  proto.toJSON = function () {
    return `\u0000${nonce}:${this.value}`
  }
  try {
    return fn((v) => {
      const text = JSON.stringify(v)
      return text.includes(prefix) ? text.replace(pattern, '$1') : text
    })
  } finally {
    delete proto.toJSON
  }
}

function hasLargeArray (obj) {
  for (const key of Object.keys(obj)) if (Array.isArray(obj[key]) && obj[key].length >= 20) return true
  return false
}

// Problems of a body that parsed: white space outside strings, and object keys
// not in the byte order of their UTF-8 text (a repeated key counts too).
export function wireShapeProblems (text) {
  const problems = []
  const stack = []
  let spaced = false
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c === 0x22) {
      const j = stringEnd(text, i)
      const top = stack[stack.length - 1]
      if (top && top.wantKey) {
        const raw = text.slice(i + 1, j)
        const key = raw.includes('\\') ? JSON.parse(text.slice(i, j + 1)) : raw
        if (top.last !== null && !before(top.last, key)) {
          problems.push(`object key ${JSON.stringify(key)} is not after ${JSON.stringify(top.last)} in byte order`)
        }
        top.last = key
        top.wantKey = false
      }
      i = j
    } else if (c === 0x7b) {
      stack.push({ object: true, wantKey: true, last: null })
    } else if (c === 0x5b) {
      stack.push({ object: false })
    } else if (c === 0x7d || c === 0x5d) {
      stack.pop()
    } else if (c === 0x2c) {
      const top = stack[stack.length - 1]
      if (top && top.object) top.wantKey = true
    } else if ((c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) && !spaced) {
      spaced = true
      problems.push('white space outside strings')
    }
  }
  return problems
}

const ASCII = /^[\x00-\x7f]*$/

// Whether key a comes strictly before key b in the byte order of their UTF-8 text.
function before (a, b) {
  if (ASCII.test(a) && ASCII.test(b)) return a < b
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8')) < 0
}

// Canonical text of a value (object keys sorted), for equality of wire values.
export function canonical (value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`
  if (value !== null && typeof value === 'object' && !isLosslessNumber(value)) {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`
  }
  return stringify(value)
}

export function sameValue (a, b) {
  return canonical(a) === canonical(b)
}

export const isText = (v) => typeof v === 'string'
export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !isLosslessNumber(v)
export const has = (obj, key) => isObject(obj) && Object.hasOwn(obj, key)

// A whole number of the wire as a JS number (safe range only), else null.
export function wholeNumber (v) {
  if (typeof v === 'number') return Number.isSafeInteger(v) ? v : null
  if (isLosslessNumber(v) && /^-?\d+$/.test(v.value)) {
    const n = Number(v.value)
    return Number.isSafeInteger(n) ? n : null
  }
  return null
}

// A fresh null-prototype object from plain entries.
export function record (entries) {
  const out = Object.create(null)
  for (const [k, v] of entries) out[k] = v
  return out
}

// Standard Base64 with padding, strictly.
export function decodeBase64 (text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null
  return Buffer.from(text, 'base64')
}
