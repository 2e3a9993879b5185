// Page documents built by real Yjs the way an editor builds them, for the
// plain-text extract tests of the store, beyond the shared ones in
// tests/fixtures/yjs: a deep chain with text at every level, embeds,
// text nodes outside elements, Unicode blanks and concurrent editors. Each document is saved whole
// (encodeStateAsUpdate) as tests/fixtures/page_docs/<name>.bin; its expected
// extract is in the C++ test. Client ids are fixed so the bytes never change.
import * as Y from 'yjs'

const newDoc = (clientID) => {
  const d = new Y.Doc()
  d.clientID = clientID
  return d
}

const paragraph = (text) => {
  const p = new Y.XmlElement('paragraph')
  if (text !== undefined) p.insert(0, [new Y.XmlText(text)])
  return p
}

export const buildDocs = () => {
  const docs = []
  const add = (name, doc) => docs.push({ name, bytes: Y.encodeStateAsUpdate(doc) })

  {
    // Element k of the chain sits k levels below the fragment's children and
    // holds the text "level k" before element k + 1; the last is level 66.
    const d = newDoc(103)
    const top = new Y.XmlElement('blockquote')
    d.getXmlFragment('default').insert(0, [top])
    top.insert(0, [new Y.XmlText('level 0')])
    let cur = top
    for (let k = 1; k <= 66; k++) {
      const next = new Y.XmlElement(k % 2 ? 'paragraph' : 'blockquote')
      cur.insert(cur.length, [next])
      next.insert(0, [new Y.XmlText(`level ${k}`)])
      cur = next
    }
    add('nested-66-levels', d)
  }
  {
    // Formatting, a link, an embed and edits with deletions.
    const d = newDoc(105)
    const t = new Y.XmlText()
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [t])
    d.getXmlFragment('default').insert(0, [p])
    t.insert(0, 'plain bold link tail')
    t.format(6, 4, { bold: true })
    t.format(11, 4, { link: { href: 'https://example.com' } })
    t.insertEmbed(6, { image: 'x.png' })
    t.delete(t.length - 5, 5)
    t.insert(t.length, ' ünï 😀')
    add('formatted-text', d)
  }
  {
    // A text node straight under the root, a nested fragment, blank pieces
    // made of Unicode white space only, and a kept piece with its spaces.
    const d = newDoc(106)
    const frag = new Y.XmlFragment()
    const holder = new Y.XmlElement('div')
    holder.insert(0, [frag])
    frag.insert(0, [new Y.XmlText('in fragment'), paragraph('fragment paragraph')])
    d.getXmlFragment('default').insert(0, [
      new Y.XmlText('loose text'),
      holder,
      paragraph('\u00a0\u2003\t\n'),
      paragraph('  kept  '),
    ])
    add('loose-text-fragment-blanks', d)
  }
  {
    // Two editors typing concurrently in the same paragraph, then a
    // deletion of a whole block.
    const a = newDoc(201)
    const b = newDoc(202)
    a.getXmlFragment('default').insert(0, [paragraph('shared'), paragraph('to be removed')])
    Y.applyUpdate(b, Y.encodeStateAsUpdate(a))
    a.getXmlFragment('default').get(0).get(0).insert(6, ' by a')
    b.getXmlFragment('default').get(0).get(0).insert(0, 'b: ')
    b.getXmlFragment('default').delete(1, 1)
    Y.applyUpdate(a, Y.encodeStateAsUpdate(b, Y.encodeStateVector(a)))
    add('concurrent-edits', a)
  }
  return docs
}
