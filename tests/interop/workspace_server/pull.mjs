// Bootstrap and pull: the snapshot (cursor "") pages through every visible
// item in creation order, pinned to the change-log position at its start;
// any other cursor gives the latest state of every item changed after it, in
// log order. Cursors are opaque Base64 that always holds "+", "/" and "=".

import { decodeBase64, record } from './json.mjs'

// Three bytes that encode to "+/+/", then a JSON body padded so that the
// Base64 text ends in "==".
const PREFIX = Buffer.from([0xfb, 0xff, 0xbf])

export function encodeCursor (position) {
  const body = Buffer.from(JSON.stringify(position))
  const pad = (3 - ((PREFIX.length + body.length - 1) % 3)) % 3
  return Buffer.concat([PREFIX, body, Buffer.alloc(pad, 0x20)]).toString('base64')
}

export function decodeCursor (text) {
  if (text === '') return null
  const bytes = decodeBase64(text)
  if (!bytes || bytes.length < 4 || !bytes.subarray(0, 3).equals(PREFIX)) return undefined
  try {
    const pos = JSON.parse(bytes.subarray(3).toString())
    if (Number.isSafeInteger(pos.s) && Number.isSafeInteger(pos.o)) return { s: pos.s, o: pos.o }
    if (Number.isSafeInteger(pos.p)) return { p: pos.p }
  } catch {}
  return undefined
}

export function bootstrapReply (ws, device) {
  const account = ws.users.get(device.userId)
  return record([
    ['access_epoch', account.accessEpoch], ['device_id', device.id], ['protocol', 1],
    ['server_hlc', ws.clock.tick()], ['user', record([['id', account.id], ['name', account.name]])]
  ])
}

// One pull page for the account of `device`. `position` is decodeCursor's result.
export function pullPage (ws, device, limit, position) {
  const user = device.userId
  const cache = new Map()
  const changes = []
  let next
  let hasMore = false
  const pos = position ?? { s: ws.log.length, o: 0 }
  if ('s' in pos) {
    const wanted = (item) => !item.deleted && item.createdSeq <= pos.s && ws.visible(user, item, cache)
    let i = pos.o
    for (; i < ws.order.length && changes.length < limit; i++) {
      if (wanted(ws.order[i])) changes.push(ws.changeOf(ws.order[i], user, cache))
    }
    while (i < ws.order.length && !wanted(ws.order[i])) i++
    hasMore = i < ws.order.length
    next = hasMore ? { s: pos.s, o: i } : { p: pos.s }
  } else {
    // An item counts at its latest log entry only; deletions always show.
    const wanted = (j) => {
      const item = ws.items.get(ws.log[j])
      return item.seq === j + 1 && (item.deleted || ws.visible(user, item, cache))
    }
    let j = Math.max(0, Math.min(pos.p, ws.log.length))
    for (; j < ws.log.length && changes.length < limit; j++) {
      if (wanted(j)) changes.push(ws.changeOf(ws.items.get(ws.log[j]), user, cache))
    }
    while (j < ws.log.length && !wanted(j)) j++
    hasMore = j < ws.log.length
    next = { p: j }
  }
  return record([
    ['changes', changes], ['has_more', hasMore], ['next_cursor', encodeCursor(next)], ['server_hlc', ws.clock.tick()]
  ])
}
