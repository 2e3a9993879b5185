// Page documents: the document route (a difference against a state vector, or
// the whole document), and the views of a document that the state control
// route shows (toJSON and the plain text).

import * as Y from 'yjs'
import * as decoding from 'lib0/decoding'
import { decodeBase64, record } from './json.mjs'
import { errorReply, jsonReply } from './http.mjs'

// GET /api/sync/v1/pages/{id}/document[?state_vector=…]
export function documentRoute (ctx, req, pageId) {
  const { ws, device, violation } = ctx
  const page = ws.live(pageId, 'page')
  if (!page || !ws.visible(device.userId, page) || !page.doc) return errorReply(404, 'This page has no document')
  const svText = req.param('state_vector')
  const seen = ctx.docQueries(device)
  let sv = null
  if (svText === undefined) {
    // The whole document is asked for only after a difference showed a new epoch.
    if (!seen.has(pageId)) violation('document', 'a document request without state_vector that does not follow one with it for the same page')
    seen.delete(pageId)
  } else {
    seen.add(pageId)
    if (svText === null) {
      violation('document', 'state_vector is not percent-encoded text')
      return errorReply(400, 'state_vector is not valid')
    }
    if (svText !== '') {
      const bytes = decodeBase64(svText)
      if (!bytes) {
        violation('document', 'state_vector is not padded standard Base64')
        return errorReply(400, 'state_vector is not valid')
      }
      if (!wholeStateVector(bytes)) {
        violation('document', 'state_vector is no Yjs state vector')
        return errorReply(400, 'state_vector is not valid')
      }
      sv = bytes
    }
  }
  let update
  try {
    update = sv ? Y.encodeStateAsUpdate(page.doc, sv) : Y.encodeStateAsUpdate(page.doc)
  } catch {
    violation('document', 'state_vector is no Yjs state vector')
    return errorReply(400, 'state_vector is not valid')
  }
  return jsonReply(200, record([['epoch', page.epoch], ['update', Buffer.from(update).toString('base64')]]))
}

// Whether the bytes are exactly one state vector: a count, then that many
// (client, clock) pairs, and nothing after them.
function wholeStateVector (bytes) {
  try {
    const d = decoding.createDecoder(bytes)
    const n = decoding.readVarUint(d)
    for (let i = 0; i < n; i++) {
      decoding.readVarUint(d)
      decoding.readVarUint(d)
    }
    return !decoding.hasContent(d)
  } catch {
    return false
  }
}

// The non-blank text pieces of the "default" fragment, joined with line breaks.
export function plainText (doc) {
  const pieces = []
  const visit = (node) => {
    if (node instanceof Y.XmlText) {
      pieces.push(node.toDelta().map((d) => (typeof d.insert === 'string' ? d.insert : '')).join(''))
    } else if (node instanceof Y.XmlElement || node instanceof Y.XmlFragment) {
      for (const child of node.toArray()) visit(child)
    }
  }
  if (doc.share.has('default')) visit(doc.getXmlFragment('default'))
  return pieces.filter((p) => p.trim() !== '').join('\n')
}

export function documentView (doc) {
  if (!doc) return null
  let json
  try {
    json = doc.toJSON()
  } catch {
    json = null
  }
  return { json, text: plainText(doc) }
}

// A document made from a Base64 update; null for null; throws on a bad update.
export function docFromBase64 (text) {
  if (text === null || text === undefined) return null
  const bytes = decodeBase64(text)
  if (!bytes) throw new Error('document is not Base64')
  const doc = new Y.Doc()
  if (bytes.length) Y.applyUpdate(doc, bytes)
  return doc
}
