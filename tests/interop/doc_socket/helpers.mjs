// Shared pieces of the document-socket tests: brantle-headless on a fresh
// data folder and a loopback port, the session cookie taken from its start
// address, the store tool, and editor clients made of a Yjs document and a
// WebSocket.

import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import * as Y from 'yjs'
import WebSocket from 'ws'

const HEADLESS = process.env.BRANTLE_HEADLESS
const STORE_TOOL = process.env.DOC_STORE_TOOL
if (!HEADLESS || !STORE_TOOL) throw new Error('BRANTLE_HEADLESS and DOC_STORE_TOOL must be set')

// `dir`: a data folder of an earlier server (one killed with kill9) to
// start on again.
export async function startServer ({ dir = mkdtempSync(join(tmpdir(), 'doc-socket-')) } = {}) {
  const proc = spawn(HEADLESS, [dir], { env: { ...process.env, BRANTLE_DESKTOP_PORT: '0' }, stdio: ['ignore', 'pipe', 'inherit'] })
  const line = await new Promise((resolve, reject) => {
    let out = ''
    proc.stdout.on('data', (d) => {
      out += d
      const m = out.match(/^(http:\/\/\S+)\n/m)
      if (m) resolve(m[1])
    })
    proc.on('exit', (code) => reject(new Error(`brantle-headless exited with ${code}`)))
  })
  const start = new URL(line)
  const res = await fetch(start, { redirect: 'manual' })
  const setCookie = res.headers.get('set-cookie')
  if (res.status !== 303 || !setCookie) throw new Error(`session start answered ${res.status}`)
  const cookie = setCookie.split(';')[0]
  const port = Number(start.port)
  return {
    dir,
    port,
    cookie,
    base: `http://127.0.0.1:${port}`,
    tool: (...args) => execFileSync(STORE_TOOL, [dir, ...args.map(String)], { encoding: 'utf8' }),
    api: (method, path, body) => fetch(`http://127.0.0.1:${port}${path}`, {
      method,
      headers: { Cookie: cookie, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined
    }),
    // Kills the process without letting it shut down; keeps the data folder.
    async kill9 () {
      proc.kill('SIGKILL')
      await new Promise((resolve) => proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.on('exit', resolve))
    },
    async stop () {
      proc.kill('SIGTERM')
      await new Promise((resolve) => proc.exitCode !== null ? resolve() : proc.on('exit', resolve))
      rmSync(dir, { recursive: true, force: true })
    }
  }
}

export function createPage (srv, title = 'Doc') {
  return srv.tool('create', title).trim()
}

export function storedState (srv, pageId) {
  const b64 = srv.tool('state', pageId).trim()
  return b64 === 'none' ? null : new Uint8Array(Buffer.from(b64, 'base64'))
}

export function docOps (srv) {
  return srv.tool('doc-ops').split('\n').filter(Boolean).map((l) => JSON.parse(l))
}

// Tries the upgrade and resolves with the HTTP answer when it is refused.
export function refusal (srv, pageId, { query = '', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${srv.port}/api/pages/${pageId}/sync${query}`, {
      headers: { Cookie: srv.cookie, ...headers }
    })
    ws.on('open', () => { ws.terminate(); reject(new Error('the upgrade was accepted')) })
    ws.on('unexpected-response', (req, res) => {
      let body = ''
      res.on('data', (d) => { body += d })
      res.on('end', () => resolve({ status: res.statusCode, body, type: res.headers['content-type'] }))
    })
    ws.on('error', () => {})
  })
}

// One editor: a Yjs document synced through the socket, and a log of every
// message received (binary as Uint8Array, text parsed as JSON).
export class Editor {
  constructor (srv, pageId, { query = '', origin, autoApply = true } = {}) {
    this.doc = new Y.Doc()
    this.received = []
    this.sent = []
    this.waiters = []
    this.closed = new Promise((resolve) => { this._closed = resolve })
    const headers = { Cookie: srv.cookie }
    this.ws = new WebSocket(`ws://127.0.0.1:${srv.port}/api/pages/${pageId}/sync${query}`, { headers, origin })
    this.opened = new Promise((resolve, reject) => {
      this.ws.on('open', resolve)
      this.ws.on('unexpected-response', (req, res) => {
        let body = ''
        res.on('data', (d) => { body += d })
        res.on('end', () => reject(new Error(`refused with ${res.statusCode} ${body}`)))
      })
    })
    this.ws.on('error', () => {})
    this.pings = 0
    this.ws.on('ping', () => { this.pings++; this._notify() })
    this.ws.on('message', (data, isBinary) => {
      const msg = isBinary ? new Uint8Array(data) : JSON.parse(data.toString())
      if (isBinary && autoApply) Y.applyUpdate(this.doc, msg, 'remote')
      this.received.push(msg)
      this._notify()
    })
    this.ws.on('close', (code, reason) => {
      this.closeInfo = { code, reason: reason.toString() }
      this._closed(this.closeInfo)
      this._notify()
    })
    this.doc.on('update', (update, origin) => {
      if (origin === 'remote') return
      this.sent.push(update)
      this.ws.send(update)
    })
  }

  _notify () {
    const w = this.waiters
    this.waiters = []
    for (const f of w) f()
  }

  // Resolves once pred(received) holds; rejects after `ms`.
  async until (pred, ms = 10000, what = 'condition') {
    const deadline = Date.now() + ms
    while (!pred(this.received)) {
      if (this.closeInfo && !pred(this.received)) throw new Error(`closed (${this.closeInfo.code}) before ${what}`)
      const left = deadline - Date.now()
      if (left <= 0) throw new Error(`timed out waiting for ${what}`)
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left)
        this.waiters.push(() => { clearTimeout(t); resolve() })
      })
    }
  }

  // The opening pair: the stored document, then presence.
  async ready () {
    await this.opened
    await this.until((r) => r.length >= 2, 10000, 'the stored document and presence')
  }

  async flush (requestId = crypto.randomUUID()) {
    this.ws.send(JSON.stringify({ type: 'flush', request_id: requestId }))
    await this.until((r) => r.some((m) => m.type === 'flush_ack' && m.request_id === requestId), 10000, 'flush_ack')
  }

  paragraph (text) {
    const frag = this.doc.getXmlFragment('default')
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText(text)])
    frag.insert(frag.length, [p])
  }

  binaries () { return this.received.filter((m) => m instanceof Uint8Array) }
  texts () { return this.received.filter((m) => !(m instanceof Uint8Array)) }

  close () { this.ws.close() }
}

// The document's content in a comparable form.
export function contentOf (doc) {
  return {
    xml: doc.getXmlFragment('default').toJSON(),
    text: doc.getText('t').toString(),
    map: doc.getMap('m').toJSON()
  }
}

export function docFromState (state) {
  const d = new Y.Doc()
  d.getXmlFragment('default')
  if (state) Y.applyUpdate(d, state)
  return d
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// A small deterministic generator, so a failure can be replayed.
export function rng (seed) {
  let s = seed >>> 0
  return () => {
    s = (s + 0x6d2b79f5) >>> 0
    let t = s
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}
