// The server-address parser against Node's built-in URL parser, an
// independent implementation of the same rules: both must agree on whether
// an input parses, and on the origin of every http and https URL. The same
// holds for the whole address check (trim, https for a bare host, scheme,
// credentials, origin), which is rebuilt here on top of Node's URL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

const tool = process.env.SERVER_ADDRESS_TOOL;

function runTool(inputs) {
  const r = spawnSync(tool, [], { input: inputs.map((s) => JSON.stringify(s)).join('\n') + '\n', maxBuffer: 1 << 26 });
  assert.equal(r.status, 0, String(r.stderr));
  const lines = String(r.stdout).trim().split('\n');
  assert.equal(lines.length, inputs.length);
  return lines.map((l) => JSON.parse(l));
}

function nodeParse(input) {
  try {
    return new URL(input);
  } catch {
    return null;
  }
}

// The address check as the connect route does it, on Node's parser.
function nodeNormalize(typed) {
  const trimmed = typed.trim();
  if (trimmed === '') return null;
  const text = trimmed.includes('://') ? trimmed : 'https://' + trimmed;
  const url = nodeParse(text);
  if (!url) return null;
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.host === '') return null;
  if (url.username !== '' || url.password !== '') return null;
  const again = nodeParse(url.origin + '/');
  if (!again) return null;
  return again.href.replace(/\/+$/, '');
}

// The cases the connect route's own tests name, and the corners of each rule.
const TABLE = [
  '   ', 'ftp://x', 'https://', '://x', 'https://h.example:99999', 'https://[::1', 'https://1.2.3.256',
  'https://a b.example', 'https://u@h.example', 'https://:pw@h.example', 'http://example.com',
  'HTTPS://Sync.EXAMPLE:443/a?b#c', 'sync.example', 'http://localhost:8080/', 'https://Bücher.example',
  'http://[0:0::1]:80', 'https://0x7f.1',
  'http://0x7f000001', 'http://017700000001', 'http://127.1', 'http://127.0.1', 'http://1.2.3.4.',
  'http://4294967295', 'http://4294967296', 'http://0x100000000', 'http://1.2.3.4.5', 'http://09.1',
  'http://0x', 'http://0x.0x.0', 'http://a.1', 'http://a.1.', 'http://1.a', 'http://a.0x1',
  'http://[::]', 'http://[1:2:3:4:5:6:7:8]', 'http://[1:2:3:4:5:6:7:8:9]', 'http://[::1.2.3.4]',
  'http://[::ffff:1.2.3.4]', 'http://[1::2::3]', 'http://[:1]', 'http://[1:]', 'http://[::1.2.3]',
  'http://[::1.2.3.4.5]', 'http://[::01.2.3.4]', 'http://[::1.2.3.256]', 'http://[1:0:0:2:0:0:0:3]',
  'http://[0:0:1:0:0:1:0:0]', 'http://[::1]x', 'http://[::1]:', 'http://[g::1]', 'http://[12345::]',
  'http://h:', 'http://h:0', 'http://h:65535', 'http://h:65536', 'http://h:+1', 'http://h:1a',
  'https://h:443', 'http://h:443', 'https://h:0443', 'http://h:00000080',
  'http:h.example', 'http:/h.example', 'http:\\\\h.example', 'http:///h.example', 'https:\\h\\x',
  'http://@h', 'http://a@', 'http://a:b@h', 'http://a:@h', 'http://:@h', 'http://a@b@h', 'http://:',
  'http://h.example/p@q', 'http://h?x@y', 'http://h#@y',
  'http://ex%41mple.com', 'http://a%20b', 'http://a%zz', 'http://%', 'http://a%2e', 'http://%ff',
  'http://a<b', 'http://a>b', 'http://a^b', 'http://a|b', 'http://a\u0000b', 'http://a\u007fb',
  'http://a\tb', ' http://h ', 'http://h\n.example',
  'http://faß.de', 'http://xn--bcher-kva.example', 'http://XN--BCHER-KVA.example', 'http://xn--abc.example',
  'http://xn--.example', 'http://ab--c.example', 'http://-a.example', 'http://a-.example',
  'http://a..b', 'http://.', 'http://..', 'http://a.', 'http://例え.テスト', 'http://ＥＸＡＭＰＬＥ.com',
  'http://a\u200db.example', 'http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example', 'http://a\u00ad.example',
  'http://\ufffd.example', 'http://Ⅻ.example', 'http://x。y', 'http://' + 'a'.repeat(70) + '.example',
  'ws://h', 'wss://h:443', 'ftp://h:21', 'file:///x', 'file://h/x', 'file://localhost/x', 'file://c:/x',
  'foo://h', 'foo://', 'foo://:80', 'foo://a b', 'foo:bar', 'mailto:a@b', 'a+b.c-d://x', '1http://x',
  'h', '', 'http://[::1]', 'http://[::1]:8080/', 'https://localhost', 'http://127.0.0.1:9/', 'HtTp://LocalHost',
];

test('every table case: same parse outcome and origin as Node', () => {
  const results = runTool(TABLE);
  TABLE.forEach((input, i) => compare(input, results[i]));
});

function compare(input, got) {
  const url = nodeParse(input);
  const label = JSON.stringify(input);
  assert.equal(got.parse.ok, url !== null, `${label}: tool ${JSON.stringify(got.parse)}`);
  if (url && (url.protocol === 'http:' || url.protocol === 'https:')) {
    assert.equal(got.parse.origin, url.origin, label);
    assert.equal(got.parse.credentials, url.username !== '' || url.password !== '', label);
  }
  const expected = nodeNormalize(input);
  assert.equal(got.normalize.ok, expected !== null, `${label}: tool ${JSON.stringify(got.normalize)}`);
  if (expected !== null) assert.equal(got.normalize.address, expected, label);
}

// A small seeded generator (mulberry32), so a failure is reproducible.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const SCHEMES = ['http', 'https', 'HTTP', 'Https', 'ws', 'ftp', 'foo', ''];
const SEPARATORS = ['://', '://', '://', ':', ':/', ':\\\\', ':///', ''];
const HOST_PARTS = ['a', 'b', 'Ex', 'host', 'sync', 'example', 'xn--bcher-kva', 'bücher', 'ß', 'ü', 'ＡＢ', '例',
  '0', '1', '10', '255', '256', '0x7f', '0X1F', '077', '08', '4294967295', '0x', '-', '_', '%41', '%2e', '%',
  ' ', '^', '\u200d', 'ab--cd', ''];
const PORTS = ['', ':', ':80', ':443', ':8080', ':0', ':65535', ':65536', ':99999', ':1a', ':021'];
const TAILS = ['', '/', '/a/b', '?q', '#f', '/x?y#z', '\\p'];

function pick(r, list) {
  return list[Math.floor(r() * list.length)];
}

function ipv6(r) {
  const pieces = [];
  const n = 1 + Math.floor(r() * 9);
  for (let i = 0; i < n; i++) pieces.push(pick(r, ['0', '1', 'ffff', 'FFFF', 'abcd', '12345', '', 'g', '0000']));
  let text = pieces.join(':');
  if (r() < 0.3) text = text.replace(/^[^:]*/, '') || '::';
  if (r() < 0.2) text += ':' + pick(r, ['1.2.3.4', '255.255.255.255', '1.2.3', '01.2.3.4', '1.2.3.256']);
  return '[' + text + (r() < 0.9 ? ']' : '');
}

function generated(count, seed) {
  const r = rng(seed);
  const out = [];
  for (let i = 0; i < count; i++) {
    let host;
    if (r() < 0.15) host = ipv6(r);
    else {
      const labels = [];
      const n = 1 + Math.floor(r() * 4);
      for (let j = 0; j < n; j++) labels.push(pick(r, HOST_PARTS) + (r() < 0.3 ? pick(r, HOST_PARTS) : ''));
      host = labels.join('.');
    }
    const user = r() < 0.1 ? pick(r, ['u@', ':p@', 'u:p@', '@', ':@', 'a@b@']) : '';
    const text = (r() < 0.1 ? ' ' : '') + pick(r, SCHEMES) + pick(r, SEPARATORS) + user + host + pick(r, PORTS) +
      pick(r, TAILS);
    out.push(text);
  }
  return out;
}

test('four hundred generated inputs: same outcomes as Node', () => {
  const inputs = generated(400, 20261214);
  const results = runTool(inputs);
  inputs.forEach((input, i) => compare(input, results[i]));
});
