// Benchmark of the test workspace server (not a test): its time for a
// 100-change push, a 500-change pull page and a document difference of a 5 MB
// document, and its peak memory while receiving and serving a 100 MiB file.
// "server" times are the server's own (its log's time_ms: from the whole
// request body to the reply handed to the socket); "round trip" adds the
// loopback exchange as this process sees it. Memory is the server process's
// VmHWM (peak resident set).
//
//   node tests/interop/workspace_server/bench.mjs

import { readFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import * as Y from 'yjs'
import { startWorkspaceServer, request, USER_AGENT } from './harness.mjs'
import { uuid, pageCreate, pageUpdate, paragraphsDoc, push, b64 } from './testkit.mjs'

const ROUNDS = 40

function stats (times) {
  const sorted = [...times].sort((a, b) => a - b)
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
  return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms (${sorted.length} runs)`
}

async function timed (fn) {
  const t = process.hrtime.bigint()
  const out = await fn()
  return [Number(process.hrtime.bigint() - t) / 1e6, out]
}

// The server's own times of the logged requests after `from` that match.
async function serverTimes (s, from, match) {
  const entries = (await s.log()).slice(from).filter(match)
  const times = entries.map((e) => Number(e.time_ms.toString()))
  times.cpu = entries.map((e) => Number(e.cpu_ms.toString()))
  return times
}

const report = (name, server, roundTrip) => console.log(`${name}\n  server wall: ${stats(server)}\n  server CPU:  ${stats(server.cpu)}\n  round trip:  ${stats(roundTrip)}`)

function part (times, from, to) {
  const out = times.slice(from, to)
  out.cpu = times.cpu.slice(from, to)
  return out
}

const vm = (pid, key) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${key}:\\s+(\\d+) kB`))[1]) / 1024

const s = await startWorkspaceServer()
const a = await s.account()

// 100-change push: creations, and field edits of existing pages.
{
  const creations = []
  const edits = []
  const pages = []
  const from = (await s.log()).length
  for (let r = 0; r < ROUNDS; r++) {
    const changes = Array.from({ length: 100 }, () => pageCreate(uuid(), { title: 'x'.repeat(40) }))
    pages.push(...changes.map((c) => c.page_id))
    const [t, res] = await timed(() => push(s, a.token, changes))
    if (res.json.results.length !== 100) throw new Error('push failed')
    creations.push(t)
  }
  for (let r = 0; r < ROUNDS; r++) {
    const changes = pages.slice(r * 100, r * 100 + 100).map((id, i) => pageUpdate(id, 'title', `t${r}`, `${String(9000000000000 + r * 100 + i).padStart(13, '0')}.00000.${'a'.repeat(32)}`))
    const [t] = await timed(() => push(s, a.token, changes))
    edits.push(t)
  }
  const own = await serverTimes(s, from, (e) => e.target === '/api/sync/v1/push')
  report('push of 100 creations', part(own, 0, ROUNDS), creations)
  report('push of 100 title edits', part(own, ROUNDS), edits)
}

// 500-change pull pages over the 4,000 pages pushed above.
{
  const snapshot = []
  const incremental = []
  const from = (await s.log()).length
  for (let r = 0; r < ROUNDS; r++) {
    const [t, res] = await timed(() => s.call('GET', '/api/sync/v1/pull?limit=500&cursor=', { token: a.token }))
    if (res.json.changes.length !== 500) throw new Error('pull failed')
    snapshot.push(t)
  }
  const ownSnapshot = await serverTimes(s, from, (e) => e.target.startsWith('/api/sync/v1/pull'))
  // An incremental page: 500 pages edited after a cursor.
  const first = await s.call('GET', '/api/sync/v1/pull?limit=500&cursor=', { token: a.token })
  let cursor = first.json.next_cursor
  for (;;) {
    const res = await s.call('GET', `/api/sync/v1/pull?limit=500&cursor=${encodeURIComponent(cursor)}`, { token: a.token })
    cursor = res.json.next_cursor
    if (!res.json.has_more) break
  }
  const ids = (await s.state()).items.slice(0, 500).map((i) => i.id)
  for (let i = 0; i < 500; i += 100) await push(s, a.token, ids.slice(i, i + 100).map((id, j) => pageUpdate(id, 'icon', '⭐', `9900000000000.${String(i + j).padStart(5, '0')}.${'b'.repeat(32)}`)))
  const fromIncremental = (await s.log()).length
  for (let r = 0; r < ROUNDS; r++) {
    const [t, res] = await timed(() => s.call('GET', `/api/sync/v1/pull?limit=500&cursor=${encodeURIComponent(cursor)}`, { token: a.token }))
    if (res.json.changes.length !== 500) throw new Error(`incremental pull gave ${res.json.changes.length}`)
    incremental.push(t)
  }
  const ownIncremental = await serverTimes(s, fromIncremental, (e) => e.target.startsWith('/api/sync/v1/pull'))
  report('pull page of 500 (first snapshot page, 4,000 pages)', ownSnapshot, snapshot)
  report('pull page of 500 (incremental)', ownIncremental, incremental)
}

// Document difference of a 5 MB document.
{
  const texts = Array.from({ length: 5000 }, (_, i) => `${i} `.padEnd(1000, 'lorem ipsum '))
  const doc = paragraphsDoc(texts)
  const sv = Y.encodeStateVector(doc)
  const full = Y.encodeStateAsUpdate(doc)
  const { id } = await s.control('POST', 'pages', { owner: a.userId, document: b64(full) })
  // The server then gets one more paragraph that the client lacks.
  const extra = new Y.XmlElement('paragraph')
  extra.insert(0, [new Y.XmlText('the newest paragraph')])
  doc.getXmlFragment('default').insert(5000, [extra])
  await s.control('POST', 'document', { page_id: id, update: b64(Y.encodeStateAsUpdate(doc, sv)) })
  const diffs = []
  const wholes = []
  const from = (await s.log()).length
  for (let r = 0; r < ROUNDS; r++) {
    const [t, res] = await timed(() => s.call('GET', `/api/sync/v1/pages/${id}/document?state_vector=${encodeURIComponent(b64(sv))}`, { token: a.token }))
    if (res.status !== 200) throw new Error('document failed')
    diffs.push(t)
  }
  for (let r = 0; r < 10; r++) {
    const [t] = await timed(() => s.call('GET', `/api/sync/v1/pages/${id}/document?state_vector=`, { token: a.token }))
    wholes.push(t)
  }
  const own = await serverTimes(s, from, (e) => e.target.includes('/document'))
  report(`document of ${(full.length / 1e6).toFixed(1)} MB, difference for a client one paragraph behind`, part(own, 0, ROUNDS), diffs)
  report(`document of ${(full.length / 1e6).toFixed(1)} MB, the whole document (empty state vector)`, part(own, ROUNDS), wholes)
}
await s.stop()

// Peak memory around a 100 MiB file, in a fresh server.
{
  const f = await startWorkspaceServer()
  const b = await f.account()
  const { id: pageId } = await f.control('POST', 'pages', { owner: b.userId })
  const before = vm(f.proc.pid, 'VmHWM')
  const boundary = `brantle-${randomBytes(16).toString('hex')}`
  const bytes = randomBytes(100 * 1024 * 1024)
  const body = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\nContent-Type: application/octet-stream\r\n\r\n`),
    bytes, Buffer.from(`\r\n--${boundary}--\r\n`)
  ])
  const [tUp, up] = await timed(() => request(`${f.url}/api/pages/${pageId}/files`, 'POST', {
    'User-Agent': USER_AGENT, Authorization: `Bearer ${b.token}`, 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': String(body.length)
  }, body))
  const afterUpload = vm(f.proc.pid, 'VmHWM')
  const [tDown, down] = await timed(() => request(`${f.url}/api/files/${up.json.id}`, 'GET', { 'User-Agent': USER_AGENT, Authorization: `Bearer ${b.token}` }))
  if (!down.bytes.equals(bytes)) throw new Error('download differs')
  const afterDownload = vm(f.proc.pid, 'VmHWM')
  console.log(`100 MiB file: server peak RSS ${before.toFixed(0)} MiB before, ${afterUpload.toFixed(0)} MiB after the upload (${tUp.toFixed(0)} ms), ${afterDownload.toFixed(0)} MiB after the download (${tDown.toFixed(0)} ms)`)
  if ((await f.violations()).length) throw new Error('violations recorded')
  await f.stop()
}
