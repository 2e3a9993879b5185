// The server process: one address line, loopback only, and it stops on
// SIGTERM and when its standard input closes.

import { test } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import { spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'

const SERVER = fileURLToPath(new URL('./server.mjs', import.meta.url))

async function start () {
  const proc = spawn(process.execPath, [SERVER], { stdio: ['pipe', 'pipe', 'inherit'] })
  let out = ''
  await new Promise((resolve) => proc.stdout.on('data', (d) => {
    out += d
    if (out.includes('\n')) resolve()
  }))
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })))
  return { proc, out, exited }
}

const connects = (host, port) => new Promise((resolve) => {
  const sock = net.connect(port, host, () => { sock.destroy(); resolve(true) })
  sock.on('error', () => resolve(false))
})

test('one JSON line with the loopback address; nothing listens on other addresses', async () => {
  const { proc, out, exited } = await start()
  assert.match(out, /^\{"http":"http:\/\/127\.0\.0\.1:\d+"\}\n$/)
  const port = Number(new URL(JSON.parse(out).http).port)
  assert.equal(await connects('127.0.0.1', port), true)
  assert.equal(await connects('::1', port), false)
  proc.stdin.end()
  await exited
})

test('it exits when its standard input closes and on SIGTERM', async () => {
  const a = await start()
  a.proc.stdin.end()
  assert.deepEqual(await a.exited, { code: 0, signal: null })
  const b = await start()
  b.proc.kill('SIGTERM')
  assert.deepEqual(await b.exited, { code: 0, signal: null })
})
