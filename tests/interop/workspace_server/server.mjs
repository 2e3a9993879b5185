#!/usr/bin/env node
// The test workspace server: the other side of the sync protocol for the
// project's own tests. Listens on 127.0.0.1 at a system-chosen port, prints
// one JSON line with its address(es), keeps everything in memory, and exits
// on SIGTERM or when its standard input closes.
//
//   node server.mjs [--tls-cert FILE --tls-key FILE]

import { parseArgs } from 'node:util'
import { App, limitOf } from './app.mjs'
import { listen } from './http.mjs'

async function main () {
  const { values } = parseArgs({ options: { 'tls-cert': { type: 'string' }, 'tls-key': { type: 'string' } } })
  const app = new App()
  const address = await listen({
    handle: (req) => app.handle(req),
    limitOf,
    tlsCert: values['tls-cert'],
    tlsKey: values['tls-key']
  })
  app.address = address
  // Handlers first: whoever reads the address line may signal us at once.
  const stop = () => process.exit(0)
  process.on('SIGTERM', stop)
  process.stdin.on('end', stop)
  process.stdin.on('close', stop)
  process.stdin.on('error', stop)
  process.stdin.resume()
  const line = { http: address.http }
  if (address.https) line.https = address.https
  process.stdout.write(`${JSON.stringify(line)}\n`)
}

main().catch((e) => {
  process.stderr.write(`workspace server: ${e.stack}\n`)
  process.exit(1)
})
