// The server's hybrid logical clock: 52-character texts (13-digit ms, 5-digit
// counter, 32 hex digits of node) that order as plain strings.

import { randomBytes } from 'node:crypto'

export function parseHlc (text) {
  if (typeof text !== 'string' || text.length !== 52 || text[13] !== '.' || text[19] !== '.') return null
  if (!/^\d{13}$/.test(text.slice(0, 13)) || !/^\d{5}$/.test(text.slice(14, 19)) || !/^[0-9a-f]{32}$/.test(text.slice(20))) return null
  return { ms: Number(text.slice(0, 13)), counter: Number(text.slice(14, 19)), node: text.slice(20) }
}

export class ServerClock {
  constructor () {
    this.node = randomBytes(16).toString('hex')
    this.ms = 0
    this.counter = 0
  }

  text () {
    return `${String(this.ms).padStart(13, '0')}.${String(this.counter).padStart(5, '0')}.${this.node}`
  }

  // Issues the next value, later than every value issued or observed.
  tick () {
    const wall = Date.now()
    if (wall > this.ms) {
      this.ms = wall
      this.counter = 0
    } else if (this.counter < 99999) {
      this.counter++
    } else {
      this.ms++
      this.counter = 0
    }
    return this.text()
  }

  // Takes over a later (ms, counter) of a received clock text; bad texts are ignored.
  observe (text) {
    const h = parseHlc(text)
    if (!h) return
    if (h.ms > this.ms || (h.ms === this.ms && h.counter > this.counter)) {
      this.ms = h.ms
      this.counter = h.counter
    }
  }
}
