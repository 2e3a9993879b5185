// Page attachments: list, upload (a multipart body checked by a strict parser
// of its own), download, metadata and delete. File contents stay Buffers.

import { randomUUID } from 'node:crypto'
import { record } from './json.mjs'
import { emptyReply, errorReply, jsonReply, rawReply } from './http.mjs'

export const FILE_LIMIT = 104857600
// Room for the framing around a file of the largest size.
export const UPLOAD_BODY_LIMIT = FILE_LIMIT + 64 * 1024

const BOUNDARY = /^multipart\/form-data; boundary=(brantle-[0-9a-f]{32})$/
const DISPOSITION = /^Content-Disposition: form-data; name="file"; filename="([^"\\\x00-\x1f\x7f]*)"$/
const PART_TYPE = /^Content-Type: ([^\x00-\x1f\x7f]+)$/

// Parses an upload body as the client frames it: opening delimiter, exactly
// the two part headers, an empty line, the bytes, the closing delimiter, CR LF.
// Returns { name, mime, bytes } or { problem }.
export function parseUpload (contentType, body) {
  const m = BOUNDARY.exec(contentType ?? '')
  if (!m) return { problem: `Content-Type is not multipart/form-data with a boundary "brantle-" and 32 lower-case hex digits: ${JSON.stringify(contentType)}` }
  const boundary = m[1]
  const open = Buffer.from(`--${boundary}\r\n`)
  if (!body.subarray(0, open.length).equals(open)) return { problem: 'the body does not begin with the boundary line ended by CR LF' }
  const headEnd = body.indexOf('\r\n\r\n', open.length)
  if (headEnd < 0) return { problem: 'the part headers do not end with an empty line (CR LF CR LF)' }
  const lines = body.subarray(open.length, headEnd).toString('utf8').split('\r\n')
  if (lines.length !== 2) return { problem: `the part has ${lines.length} header lines instead of Content-Disposition and Content-Type` }
  if (lines.some((l) => l.includes('\n'))) return { problem: 'a part header line ends with LF alone' }
  const d = DISPOSITION.exec(lines[0])
  if (!d) return { problem: `the first part header is not the file's Content-Disposition: ${JSON.stringify(lines[0])}` }
  const t = PART_TYPE.exec(lines[1])
  if (!t) return { problem: `the second part header is not its Content-Type: ${JSON.stringify(lines[1])}` }
  const close = Buffer.from(`\r\n--${boundary}--\r\n`)
  const start = headEnd + 4
  if (body.length < start + close.length || !body.subarray(body.length - close.length).equals(close)) {
    return { problem: 'the body does not end with CR LF, the closing delimiter and CR LF' }
  }
  return { name: d[1], mime: t[1], bytes: body.subarray(start, body.length - close.length) }
}

function fileRecord (f) {
  return record([['created_at', f.createdAt], ['id', f.id], ['mime', f.mime], ['name', f.name], ['size', f.bytes.length]])
}

export function addFile (ws, { pageId, name, mime, bytes, id, createdAt }) {
  const file = { id: id ?? randomUUID(), pageId, name, mime, bytes, createdAt: createdAt ?? new Date().toISOString() }
  ws.files.set(file.id, file)
  return file
}

export function fileView (f) {
  return { ...fileRecord(f), page_id: f.pageId }
}

// GET and POST /api/pages/{id}/files
export function pageFilesRoute (ctx, req, pageId) {
  const { ws, device, violation } = ctx
  const page = ws.live(pageId, 'page')
  if (!page || !ws.visible(device.userId, page)) return errorReply(404, 'Not found')
  if (req.method === 'GET') {
    const list = [...ws.files.values()].filter((f) => f.pageId === pageId)
    list.sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0))
    return jsonReply(200, list.map(fileRecord))
  }
  if (req.tooLarge) return errorReply(413, 'The file is larger than 100 MiB')
  const upload = parseUpload(req.header('content-type'), req.body)
  if (upload.problem) {
    violation('multipart', upload.problem)
    return errorReply(400, 'Invalid multipart form')
  }
  if (upload.bytes.length > FILE_LIMIT) return errorReply(413, 'The file is larger than 100 MiB')
  if (ws.permission(device.userId, page) < 3) return errorReply(403, 'You can only read this page')
  const file = addFile(ws, { pageId, name: upload.name, mime: upload.mime, bytes: upload.bytes })
  return jsonReply(200, fileRecord(file))
}

// GET /api/files/{id}, GET /api/files/{id}/metadata, DELETE /api/files/{id}
export function fileRoute (ctx, req, fileId, metadata) {
  const { ws, device } = ctx
  const file = ws.files.get(fileId)
  const page = file && ws.live(file.pageId, 'page')
  if (!file || !page || !ws.visible(device.userId, page)) return errorReply(404, 'Not found')
  if (metadata) {
    const m = fileRecord(file)
    m.page_id = file.pageId
    m.uploaded_from = 'workspace'
    return jsonReply(200, m)
  }
  if (req.method === 'DELETE') {
    if (ws.permission(device.userId, page) < 3) return errorReply(403, 'You can only read this page')
    ws.files.delete(fileId)
    return emptyReply(204)
  }
  return rawReply(200, `${file.mime}; charset=binary`, file.bytes)
}
