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

// Parses JSON text; throws SyntaxError (duplicate keys with different values included).
export function readJson (text) {
  return detach(parse(text))
}

// Compact JSON text of a value (numbers written from their original text).
export function writeJson (value) {
  return stringify(value)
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
      let j = i + 1
      while (j < text.length && text.charCodeAt(j) !== 0x22) j += text.charCodeAt(j) === 0x5c ? 2 : 1
      const top = stack[stack.length - 1]
      if (top && top.wantKey) {
        const key = Buffer.from(JSON.parse(text.slice(i, j + 1)), 'utf8')
        if (top.last && Buffer.compare(top.last, key) >= 0) {
          problems.push(`object key ${JSON.stringify(key.toString())} is not after ${JSON.stringify(top.last.toString())} in byte order`)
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
