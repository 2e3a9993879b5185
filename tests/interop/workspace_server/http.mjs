// HTTP and TLS listeners on 127.0.0.1, connection ids, body reading with a
// size limit, and the writing of replies (also the faults that cut a reply).

import http from 'node:http'
import https from 'node:https'
import { readFileSync } from 'node:fs'
import { writeJsonBytes } from './json.mjs'

const JSON_LIMIT = 32 * 1024 * 1024

export class TooLarge extends Error {}

// A reply: status, headers as [name, value] pairs in order, body bytes or text.
export function jsonReply (status, value, headers = []) {
  return { status, headers: [['Content-Type', 'application/json'], ...headers], body: writeJsonBytes(value) }
}

export function errorReply (status, message) {
  return jsonReply(status, { error: message })
}

export function emptyReply (status) {
  return { status, headers: [], body: '' }
}

export function rawReply (status, contentType, body, headers = []) {
  return { status, headers: [...(contentType ? [['Content-Type', contentType]] : []), ...headers], body }
}

// A reply of `bytes` bytes of `fill` (one character; a space by default),
// written piece by piece as the client takes it, with its length announced
// unless `chunked`. The writing stops when the client goes away.
export function floodReply (action) {
  const bytes = Math.max(0, Math.floor(Number(action.bytes) || 0))
  const fill = typeof action.fill === 'string' && action.fill.length === 1 ? action.fill : ' '
  return {
    status: Number(action.status) || 200,
    headers: [['Content-Type', action.content_type ?? 'application/json']],
    flood: { bytes, fill, chunked: action.chunked === true }
  }
}

function sendFlood (res, reply) {
  const { bytes, fill, chunked } = reply.flood
  const flat = []
  for (const [k, v] of reply.headers) flat.push(k, v)
  if (!chunked) flat.push('Content-Length', String(bytes))
  res.writeHead(reply.status, flat)
  const piece = Buffer.alloc(Math.min(bytes, 1 << 20), fill)
  let left = bytes
  res.on('error', () => {})
  res.on('close', () => { left = 0 })
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, piece.length)
      left -= n
      if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) {
        res.once('drain', pump)
        return
      }
    }
    if (!res.destroyed) res.end()
  }
  pump()
}

// Writes a reply. `cut` sends the headers and half the body, then drops the connection.
export function sendReply (res, reply, { cut = false } = {}) {
  if (reply.flood) return sendFlood(res, reply)
  const body = typeof reply.body === 'string' ? Buffer.from(reply.body) : (reply.body ?? Buffer.alloc(0))
  const flat = []
  for (const [k, v] of reply.headers) flat.push(k, v)
  if (reply.status !== 204 && reply.status !== 304) flat.push('Content-Length', String(body.length))
  res.writeHead(reply.status, flat)
  if (cut) {
    res.write(body.subarray(0, Math.floor(body.length / 2)), () => res.socket?.destroy())
    return
  }
  res.end(reply.status === 204 ? undefined : body)
}

class Request {
  constructor (req, res, tls, connection) {
    this.raw = req
    this.res = res
    this.tls = tls
    this.connection = connection
    this.method = req.method
    this.target = req.url
    const q = req.url.indexOf('?')
    this.path = q < 0 ? req.url : req.url.slice(0, q)
    this.query = q < 0 ? null : req.url.slice(q + 1)
    this.rawHeaders = []
    for (let i = 0; i < req.rawHeaders.length; i += 2) this.rawHeaders.push([req.rawHeaders[i], req.rawHeaders[i + 1]])
    this.body = Buffer.alloc(0)
  }

  // The first value of a header, or undefined.
  header (name) {
    const lower = name.toLowerCase()
    const h = this.rawHeaders.find(([k]) => k.toLowerCase() === lower)
    return h ? h[1] : undefined
  }

  // Raw query parameters, percent-decoded ("+" stays "+").
  param (name) {
    if (this.query === null) return undefined
    for (const part of this.query.split('&')) {
      const eq = part.indexOf('=')
      const key = eq < 0 ? part : part.slice(0, eq)
      if (key === name) {
        try {
          return decodeURIComponent(eq < 0 ? '' : part.slice(eq + 1))
        } catch {
          return null
        }
      }
    }
    return undefined
  }

  socketDestroy () {
    this.raw.socket.destroy()
  }
}

// Reads the whole body into one buffer (allocated once when the length is known).
function readBody (req, limit) {
  return new Promise((resolve, reject) => {
    const declared = req.headers['content-length'] !== undefined ? Number(req.headers['content-length']) : null
    if (declared !== null && declared > limit) {
      reject(new TooLarge())
      return
    }
    let buf = declared !== null ? Buffer.allocUnsafe(declared) : null
    const chunks = []
    let size = 0
    req.on('data', (chunk) => {
      if (size + chunk.length > limit) {
        reject(new TooLarge())
        req.destroy()
        return
      }
      if (buf && size + chunk.length <= buf.length) chunk.copy(buf, size)
      else chunks.push(chunk)
      size += chunk.length
    })
    req.on('end', () => {
      if (buf && chunks.length === 0) resolve(buf.subarray(0, size))
      else resolve(Buffer.concat(buf ? [buf.subarray(0, size - chunks.reduce((n, c) => n + c.length, 0)), ...chunks] : chunks))
    })
    req.on('error', reject)
  })
}

// Starts the listeners; `handle(request)` answers every request. `limitOf(method, path)`
// gives the body limit of a route (JSON bodies otherwise).
export async function listen ({ handle, limitOf, tlsCert, tlsKey }) {
  let nextConnection = 0
  const connections = new WeakMap()
  const idOf = (socket) => {
    if (!connections.has(socket)) connections.set(socket, ++nextConnection)
    return connections.get(socket)
  }
  const onRequest = (tls) => async (req, res) => {
    const request = new Request(req, res, tls, idOf(req.socket))
    try {
      request.body = await readBody(req, limitOf(request.method, request.path) ?? JSON_LIMIT)
    } catch (e) {
      if (e instanceof TooLarge) {
        res.setHeader('Connection', 'close')
        request.tooLarge = true
      } else {
        res.destroy()
        return
      }
    }
    try {
      await handle(request)
    } catch (e) {
      process.stderr.write(`workspace server: ${e.stack}\n`)
      if (!res.headersSent) sendReply(res, errorReply(500, 'internal error'))
    }
  }
  const servers = []
  const plain = http.createServer({ keepAliveTimeout: 30000, requestTimeout: 0 }, onRequest(false))
  servers.push(plain)
  await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve))
  const out = { http: `http://127.0.0.1:${plain.address().port}`, servers }
  if (tlsCert && tlsKey) {
    const secure = https.createServer({ cert: readFileSync(tlsCert), key: readFileSync(tlsKey), keepAliveTimeout: 30000, requestTimeout: 0 }, onRequest(true))
    servers.push(secure)
    await new Promise((resolve) => secure.listen(0, '127.0.0.1', resolve))
    out.https = `https://localhost:${secure.address().port}`
  }
  return out
}
