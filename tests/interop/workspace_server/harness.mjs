// Starts the test workspace server for Node tests: a child process on a
// system-chosen loopback port, stopped by closing its standard input. Also a
// client that sends requests the way the desktop client does (its User-Agent,
// compact JSON with keys in byte order), for tests of the server itself.

import { spawn } from 'node:child_process'
import http from 'node:http'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { readJson, writeJson, isObject, isLosslessNumber } from './json.mjs'

const SERVER = join(dirname(fileURLToPath(import.meta.url)), 'server.mjs')
export const USER_AGENT = 'brantle-core/0.1.0'

// A copy of a value with object keys in byte order (as the client writes them).
export function sortKeys (value) {
  if (Array.isArray(value)) return value.map(sortKeys)
  if (value !== null && typeof value === 'object' && !isLosslessNumber(value)) {
    const out = Object.create(null)
    for (const k of Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))) out[k] = sortKeys(value[k])
    return out
  }
  return value
}

export async function startWorkspaceServer ({ tlsCert, tlsKey } = {}) {
  const args = [SERVER]
  if (tlsCert) args.push('--tls-cert', tlsCert, '--tls-key', tlsKey)
  const proc = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const address = await new Promise((resolve, reject) => {
    let out = ''
    proc.stdout.on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)))
    })
    proc.on('exit', (code) => reject(new Error(`workspace server exited with ${code}`)))
  })
  const url = address.http

  const control = async (method, path, body) => {
    const res = await fetch(`${url}/__control/${path}`, {
      method,
      headers: body !== undefined ? { 'Content-Type': 'application/json' } : {},
      body: body !== undefined ? writeJson(body) : undefined
    })
    const text = await res.text()
    if (res.status >= 400) throw new Error(`control ${method} ${path}: ${res.status} ${text}`)
    return text ? readJson(text) : null
  }

  const server = {
    url,
    httpsUrl: address.https ?? null,
    proc,
    control,
    reset: () => control('POST', 'reset'),
    log: async () => (await control('GET', 'log')).entries,
    state: () => control('GET', 'state'),
    violations: () => control('GET', 'violations'),
    takeViolations: () => control('POST', 'violations/clear'),
    addFault: (rule) => control('POST', 'faults', rule),

    // An account with a device token: { userId, token, deviceId, email, password }.
    async account (name = 'Ada', email = `${name.toLowerCase()}@example.test`, password = 'secret') {
      const { user_id: userId } = await control('POST', 'accounts', { email, password, name })
      const { token, device_id: deviceId } = await control('POST', 'devices', { user_id: userId })
      return { userId, token, deviceId, email, password, name }
    },

    // A protocol request as the client sends it. Returns { status, headers
    // (raw [name, value] pairs in order), header(name), bytes, text, json }.
    call (method, path, { token, body, headers = {}, raw } = {}) {
      const h = { 'User-Agent': USER_AGENT, ...headers }
      if (token !== undefined) h.Authorization = `Bearer ${token}`
      let payload = null
      if (raw !== undefined) {
        payload = Buffer.isBuffer(raw) ? raw : Buffer.from(raw)
      } else if (body !== undefined) {
        h['Content-Type'] = 'application/json'
        payload = Buffer.from(writeJson(sortKeys(body)))
      }
      if (payload) h['Content-Length'] = String(payload.length)
      return request(`${url}${path}`, method, h, payload)
    },

    async stop () {
      if (proc.exitCode !== null) return
      const exited = new Promise((resolve) => proc.on('exit', resolve))
      proc.stdin.end()
      await exited
    }
  }
  return server
}

// Fails (throws) when the server recorded violations; clears them.
export async function expectNoViolations (server) {
  const v = await server.takeViolations()
  if (v.length) throw new Error(`the server recorded violations:\n${v.map((x) => `  ${x.rule}: ${x.detail} (${x.target})`).join('\n')}`)
}

export { isObject }

const agent = new http.Agent({ keepAlive: true })

// One HTTP request with exactly the given headers; the reply with its raw headers.
export function request (url, method, headers, payload) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('error', reject)
      res.on('end', () => {
        const bytes = Buffer.concat(chunks)
        const pairs = []
        for (let i = 0; i < res.rawHeaders.length; i += 2) pairs.push([res.rawHeaders[i], res.rawHeaders[i + 1]])
        const header = (name) => pairs.find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1]
        let json
        let parsed = false
        resolve({
          status: res.statusCode,
          headers: pairs,
          header,
          bytes,
          get text () { return bytes.toString('utf8') },
          // Read on first use, and only for a JSON reply.
          get json () {
            if (!parsed) {
              parsed = true
              try {
                json = bytes.length && /json/.test(header('content-type') ?? '') ? readJson(bytes.toString('utf8')) : undefined
              } catch {}
            }
            return json
          }
        })
      })
    })
    req.on('error', reject)
    req.end(payload ?? undefined)
  })
}
