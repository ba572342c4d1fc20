// The page where users open it, beside the full Chromium test: from the
// folder (file://) in Firefox, and over http from a local server in
// Chromium. A chosen file converts to the bytes the command line writes,
// in the page's Worker, with nothing said against the tool.
//   node open-test.mjs BUILD_DIR EXAMPLE_WAV DIGESTS firefox|chromium-http BROWSER
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const [buildDir, examplePath, digestsPath, how, executablePath] = process.argv.slice(2);
const digests = new Map(readFileSync(digestsPath, 'utf8').trim().split('\n').map((line) => {
  const [digest, ...key] = line.split(/\s+/);
  return [key.join(' '), digest];
}));
const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'FAILED'}: ${what}`);
  if (!ok) failures.push(what);
};

let server = null;
let url = pathToFileURL(join(buildDir, 'index.html')).href;
if (how === 'chromium-http') {
  server = createServer((request, response) => {
    const name = new URL(request.url, 'http://127.0.0.1').pathname.slice(1) || 'index.html';
    if (!['index.html', 'sonbit-page.js'].includes(name)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': name.endsWith('.js') ? 'text/javascript' : 'text/html' });
    response.end(readFileSync(join(buildDir, name)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  url = `http://127.0.0.1:${server.address().port}/index.html`;
}

const firefox = how === 'firefox';
const browser = await puppeteer.launch({
  browser: firefox ? 'firefox' : 'chrome',
  executablePath,
  headless: true,
  args: !firefox && process.getuid?.() === 0 ? ['--no-sandbox'] : [],
});
try {
  const page = await browser.newPage();
  page.on('pageerror', (error) => failures.push('page error: ' + error.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready=yes]', { timeout: 30000 });
  const input = await page.$('#file');
  await input.uploadFile(examplePath);
  await page.waitForFunction(() => window.sonbitPage.result && window.sonbitPage.name === 'example.wav',
    { timeout: 30000 });
  await page.$eval('#pitch', (e) => { e.value = '150'; e.dispatchEvent(new Event('input')); });
  await page.$eval('#offset', (e) => { e.value = '-3'; e.dispatchEvent(new Event('input')); });
  await new Promise((resolve) => setTimeout(resolve, 400));
  await page.evaluate(() => window.sonbitPage.idle());
  check(await page.$eval('#lines', (e) => e.textContent) === 'Read...\nConvert...\nFINISH\n', `${how}: the tool's lines`);
  const stream = Buffer.from(await page.evaluate(async () => Array.from(await window.sonbitPage.tool.stream())));
  check(createHash('sha256').update(stream).digest('hex') === digests.get('example.wav 150 -3'),
    `${how}: the stream is what sonbit writes`);
  check(await page.$eval('#tool-status', (e) => e.hidden) && !(await page.evaluate(() => window.sonbitPage.onPageThread())),
    `${how}: the tool runs in its Worker, with nothing said against it`);
} finally {
  await browser.close();
  server?.close();
}
if (failures.length) {
  console.log(`${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
