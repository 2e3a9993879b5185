// Writes the Yjs documents that the store's plain-text tests load, as full
// states (Y.encodeStateAsUpdate) made by real Yjs, into tests/fixtures/yjs/,
// together with README.md listing each file and its expected plain text.
//
// Run by hand after changing a fixture:   node tests/interop/gen-fixtures.mjs
// (from the repository root, after scripts/install-deps). Client ids are
// fixed, so the bytes are the same on every run; a test checks that the
// committed files still match.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'

const el = (name, children = []) => {
  const e = new Y.XmlElement(name)
  e.insert(0, children)
  return e
}
const text = (s) => new Y.XmlText(s)

const make = (build) => {
  const d = new Y.Doc()
  d.clientID = 1
  build(d.getXmlFragment('default'), d)
  return Y.encodeStateAsUpdate(d)
}

const chain = (levels, inner) => {
  let node = inner
  for (let i = 0; i < levels; i++) node = el('blockquote', [node])
  return node
}

export const fixtures = () => [
  {
    file: 'four-paragraphs.bin',
    what: 'four paragraphs holding the texts "a", "" (empty), "   " (three spaces) and "b"',
    text: 'a\nb',
    bytes: make((f) => f.insert(0, ['a', '', '   ', 'b'].map((s) => el('paragraph', [text(s)]))))
  },
  {
    file: 'bullet-list.bin',
    what: 'a bulletList of three listItems, each holding one paragraph: "one", "two", "three"',
    text: 'one\ntwo\nthree',
    bytes: make((f) => f.insert(0, [el('bulletList', ['one', 'two', 'three'].map((s) => el('listItem', [el('paragraph', [text(s)])])))]))
  },
  {
    file: 'nested-depth-64.bin',
    what: '64 blockquotes nested inside each other, the innermost holding a paragraph with the text "deep"; the paragraph is visited at depth 64',
    text: 'deep',
    bytes: make((f) => f.insert(0, [chain(64, el('paragraph', [text('deep')]))]))
  },
  {
    file: 'nested-depth-65.bin',
    what: 'as nested-depth-64.bin with one more blockquote: the paragraph "deep" is visited at depth 65 and contributes nothing',
    text: '',
    bytes: make((f) => f.insert(0, [chain(65, el('paragraph', [text('deep')]))]))
  },
  {
    file: 'own-text-then-child.bin',
    what: 'a paragraph holding the text "own" directly, followed by a nested paragraph with the text "child"',
    text: 'own\nchild',
    bytes: make((f) => f.insert(0, [el('paragraph', [text('own'), el('paragraph', [text('child')])])]))
  },
  {
    file: 'runs-around-child.bin',
    what: 'a paragraph holding the text "first", a nested paragraph "inner", and the text "second": the two runs join on the first line',
    text: 'firstsecond\ninner',
    bytes: make((f) => f.insert(0, [el('paragraph', [text('first'), el('paragraph', [text('inner')]), text('second')])]))
  },
  {
    file: 'emoji-cjk.bin',
    what: 'a paragraph with the text "Hello 😀 世界 👩‍👩‍👧 テスト"',
    text: 'Hello 😀 世界 👩‍👩‍👧 テスト',
    bytes: make((f) => f.insert(0, [el('paragraph', [text('Hello 😀 世界 👩‍👩‍👧 テスト')])]))
  },
  {
    file: 'formatted-and-edited.bin',
    what: 'a paragraph typed as "plain bold link", "bold" formatted bold and "link" as a link, then the word "XX" inserted and deleted again, and a deleted second paragraph',
    text: 'plain bold link',
    bytes: make((f) => {
      const t = text('plain bold link')
      f.insert(0, [el('paragraph', [t]), el('paragraph', [text('gone')])])
      t.format(6, 4, { bold: true })
      t.format(11, 4, { link: { href: 'https://example.com' } })
      t.insert(6, 'XX')
      t.delete(6, 2)
      f.delete(1, 1)
    })
  },
  {
    file: 'empty.bin',
    what: 'an empty document (the fragment "default" exists but holds nothing)',
    text: '',
    bytes: make(() => {})
  }
]

const main = () => {
  const here = path.dirname(fileURLToPath(import.meta.url))
  const out = path.join(here, '..', 'fixtures', 'yjs')
  fs.mkdirSync(out, { recursive: true })
  const list = fixtures()
  const lines = [
    '# Yjs document fixtures',
    '',
    'Full document states (version-1 updates, `Y.encodeStateAsUpdate`) written by the `yjs` npm',
    'package through `tests/interop/gen-fixtures.mjs`; do not edit by hand, regenerate with',
    '`node tests/interop/gen-fixtures.mjs`. Every document keeps its content in the root XML fragment',
    '"default". The expected plain text follows the extract rule of the store (pieces joined by a',
    'line feed, shown here as `\\n`; depth counted from 0 for the fragment\'s children).',
    '',
    '| file | document | expected plain text |',
    '|---|---|---|'
  ]
  for (const f of list) {
    fs.writeFileSync(path.join(out, f.file), f.bytes)
    lines.push(`| \`${f.file}\` | ${f.what} | ${f.text === '' ? '(empty)' : '`' + JSON.stringify(f.text).slice(1, -1) + '`'} |`)
  }
  fs.writeFileSync(path.join(out, 'README.md'), lines.join('\n') + '\n')
  console.log(`wrote ${list.length} fixtures to ${out}`)
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) main()
