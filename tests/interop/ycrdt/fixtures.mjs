// Documents made by real Yjs, each with the list of incremental updates that
// built it. Client ids are fixed so that every run sees the same bytes.
import * as Y from 'yjs'

const record = (doc) => {
  const updates = []
  doc.on('update', (u) => updates.push(u))
  return updates
}

const newDoc = (clientID, opts = {}) => {
  const d = new Y.Doc(opts)
  d.clientID = clientID
  return d
}

// Two peers that edit concurrently and then exchange everything.
const pair = (a, b) => {
  const ua = Y.encodeStateAsUpdate(a, Y.encodeStateVector(b))
  const ub = Y.encodeStateAsUpdate(b, Y.encodeStateVector(a))
  Y.applyUpdate(a, ub)
  Y.applyUpdate(b, ua)
}

export const buildFixtures = () => {
  const list = []
  const add = (name, doc, updates) => list.push({ name, doc, updates })

  {
    const d = newDoc(1)
    const ups = record(d)
    const t = d.getText('text')
    t.insert(0, 'Hello 世界 😀 wörld')
    t.insert(6, 'dear ', { bold: true })
    t.format(0, 5, { italic: true })
    t.delete(3, 2)
    t.insertEmbed(4, { image: 'x.png' })
    t.insert(t.length, ' 🎉🎉')
    t.delete(t.length - 2, 1) // cuts the last emoji in half
    add('text-emoji-cjk-formats', d, ups)
  }
  {
    const d = newDoc(7)
    const ups = record(d)
    const f = d.getXmlFragment('default')
    const p = new Y.XmlElement('paragraph')
    p.setAttribute('align', 'left')
    const tx = new Y.XmlText()
    p.insert(0, [tx])
    f.insert(0, [p])
    tx.insert(0, 'first paragraph')
    tx.format(0, 5, { bold: true })
    const list = new Y.XmlElement('bulletList')
    const item = new Y.XmlElement('listItem')
    const p2 = new Y.XmlElement('paragraph')
    const t2 = new Y.XmlText('nested 文字')
    p2.insert(0, [t2])
    item.insert(0, [p2])
    list.insert(0, [item])
    f.insert(1, [list])
    const gone = new Y.XmlElement('heading')
    gone.insert(0, [new Y.XmlText('deleted heading')])
    f.insert(2, [gone])
    f.delete(2, 1)
    p.setAttribute('align', 'right')
    p.removeAttribute('align')
    p.setAttribute('level', 2)
    const hook = new Y.XmlHook('custom-hook')
    f.insert(f.length, [hook])
    hook.set('x', 1)
    tx.insertEmbed(3, new Y.Map([['embedded', 'type']]))
    add('xml-nested-attributes-deleted', d, ups)
  }
  {
    const d = newDoc(3)
    const ups = record(d)
    const m = d.getMap('map')
    m.set('undefined', undefined)
    m.set('null', null)
    m.set('int', 42)
    m.set('negzero', -0)
    m.set('big', 2 ** 40)
    m.set('f32', 1.5)
    m.set('f64', 0.1)
    m.set('nan', NaN)
    m.set('inf', -Infinity)
    m.set('bigint', 1234567890123456789n)
    m.set('bool', true)
    m.set('str', 'ü🎉')
    m.set('obj', { b: 1, a: [1, 'x', { c: null }], 2: 'two', 1: 'one' })
    m.set('bytes', new Uint8Array([0, 1, 255]))
    m.set('int', 43)
    m.set('nested', new Y.Map([['k', 'v']]))
    m.get('nested').set('k', 'w')
    m.delete('bool')
    m.set('sub', new Y.Doc({ guid: 'sub-guid', autoLoad: true, meta: { owner: 'x' } }))
    add('map-any-values-subdoc', d, ups)
  }
  {
    const d = newDoc(11)
    const ups = record(d)
    const a = d.getArray('array')
    a.insert(0, [1, 2, 3, 'four', { five: 5 }])
    a.insert(2, [new Uint8Array([9, 9])])
    a.push([new Y.Array(), new Y.Text('inner')])
    a.get(a.length - 2).insert(0, ['x', 'y'])
    a.delete(1, 2)
    a.insert(0, [null, true])
    add('array-mixed', d, ups)
  }
  {
    // Concurrent edits by three peers on text and XML, then merged.
    const a = newDoc(100)
    const b = newDoc(200)
    const c = newDoc(50)
    const ups = record(a)
    a.getText('text').insert(0, 'abc')
    a.getXmlFragment('default').insert(0, [new Y.XmlElement('paragraph')])
    pair(a, b)
    pair(a, c)
    b.getText('text').insert(1, 'BBB')
    c.getText('text').insert(1, 'CC😀')
    a.getText('text').insert(1, 'A')
    a.getText('text').delete(2, 1)
    b.getXmlFragment('default').insert(0, [new Y.XmlText('from b')])
    c.getXmlFragment('default').insert(1, [new Y.XmlText('from c')])
    b.getMap('map').set('k', 'b')
    c.getMap('map').set('k', 'c')
    pair(a, b)
    pair(a, c)
    pair(b, c)
    add('concurrent-three-peers', a, ups)
  }
  {
    // Deleted nested types become GC ranges; deleted text shrinks to lengths.
    const d = newDoc(5)
    const ups = record(d)
    const f = d.getXmlFragment('default')
    const outer = new Y.XmlElement('blockquote')
    const inner = new Y.XmlElement('paragraph')
    inner.insert(0, [new Y.XmlText('to be collected')])
    outer.insert(0, [inner])
    f.insert(0, [outer, new Y.XmlElement('paragraph')])
    const t = d.getText('text')
    t.insert(0, 'keep this and drop this')
    t.delete(10, 13)
    f.delete(0, 1)
    add('gc-nested-and-text', d, ups)
  }
  {
    // A document kept without garbage collection still carries deleted content.
    const d = newDoc(9, { gc: false })
    const ups = record(d)
    const t = d.getText('text')
    t.insert(0, 'no gc here')
    t.delete(0, 3)
    d.getXmlFragment('default').insert(0, [new Y.XmlElement('p')])
    d.getXmlFragment('default').delete(0, 1)
    add('source-without-gc', d, ups)
  }
  {
    const d = newDoc(2 ** 53 - 1 - 7)
    const ups = record(d)
    d.getText('text').insert(0, 'large client id')
    d.getMap('map').set('k', 1)
    add('large-client-id', d, ups)
  }
  {
    const d = newDoc(12)
    const ups = record(d)
    const t = d.getText('text')
    for (let i = 0; i < 300; i++) t.insert((i * 7) % (t.length + 1), String.fromCodePoint(0x4e00 + i))
    for (let i = 0; i < 100; i++) t.delete((i * 13) % (t.length - 1), 1)
    add('many-small-edits', d, ups)
  }
  return list
}
