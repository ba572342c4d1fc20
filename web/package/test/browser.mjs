// The npm package's module in a real browser: served from 127.0.0.1,
// imported by a page as an ES module, it converts the example and writes
// its preview with the committed bytes.
//   node browser.mjs NPM_DIR EXAMPLE DIGESTS CHROMIUM
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const [npmDir, examplePath, digestsPath, chromium] = process.argv.slice(2);
const digests = new Map();
for (const line of readFileSync(digestsPath, 'utf8').split('\n')) {
  const gap = line.indexOf('  ');
  if (!line.startsWith('#') && gap > 0) digests.set(line.slice(gap + 2).trim(), line.slice(0, gap));
}
const files = {
  '/sonbit.js': readFileSync(join(npmDir, 'sonbit.js')),
  '/sonbit-wasm.js': readFileSync(join(npmDir, 'sonbit-wasm.js')),
  '/example.wav': readFileSync(examplePath),
  '/index.html': Buffer.from('<!doctype html><title>sonbit module</title>'),
};
const server = createServer((request, response) => {
  const body = files[request.url];
  if (!body) {
    response.writeHead(404).end();
    return;
  }
  const type = request.url.endsWith('.js') ? 'text/javascript' : request.url.endsWith('.html') ? 'text/html'
    : 'application/octet-stream';
  response.writeHead(200, { 'Content-Type': type }).end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: ['--no-sandbox'] });
let failed = false;
try {
  const page = await browser.newPage();
  await page.goto(`${base}/index.html`);
  const made = await page.evaluate(async () => {
    const sonbit = await import('/sonbit.js');
    const wav = new Uint8Array(await (await fetch('/example.wav')).arrayBuffer());
    const stream = sonbit.convert(wav, '150', '-3');
    let refused = '';
    try {
      sonbit.convert(new Uint8Array(10));
    } catch (e) {
      refused = e.line;
    }
    return { stream: Array.from(stream), preview: Array.from(sonbit.previewWav(stream, 14700)), refused };
  });
  const sha256 = (bytes) => createHash('sha256').update(Uint8Array.from(bytes)).digest('hex');
  const checks = [
    [sha256(made.stream) === digests.get('example.wav 150 -3'), 'the stream of example.wav 150 -3'],
    [sha256(made.preview) === digests.get('example.wav 150 -3 preview 14700'), 'its preview at 14700 Hz'],
    [made.refused === 'FILE READ ERROR!', 'a 10-byte file is refused'],
  ];
  for (const [ok, what] of checks) {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
    failed = failed || !ok;
  }
} finally {
  await browser.close();
  server.close();
}
process.exit(failed ? 1 : 0);
