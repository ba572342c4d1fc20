// The page under a load, in headless Chromium from file://: a set of 50
// one-second samples and one ten-minute file, then a project of 3000
// short samples. Prints the longest task on
// the page's thread while they convert, the plot's redraw at every zoom of
// the ten-minute file, and the memory of all of Chromium over the empty page.
//   node bench/page.mjs [BUILD_DIR] [CHROMIUM]    (defaults: build/web, chromium)
// Needs the web preset built and npm ci in web/.
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';
import { chromiumRss } from '../web/test/chromium-rss.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const puppeteer = createRequire(join(root, 'web', 'package.json'))('puppeteer-core');
const buildDir = resolve(process.argv[2] ?? join(root, 'build', 'web'));
// A browser named bare is looked up on PATH: puppeteer takes a path only.
const onPath = (name) => (name.includes('/') ? name
  : (process.env.PATH ?? '').split(':').map((folder) => join(folder, name)).find((path) => existsSync(path)) ?? name);
const chromium = onPath(process.argv[3] ?? 'chromium');

function wav(frames, sample) {
  const file = Buffer.alloc(44 + 2 * frames);
  file.write('RIFF', 0); file.writeUInt32LE(36 + 2 * frames, 4); file.write('WAVEfmt ', 8);
  file.writeUInt32LE(16, 16); file.writeUInt16LE(1, 20); file.writeUInt16LE(1, 22);
  file.writeUInt32LE(44100, 24); file.writeUInt32LE(88200, 28); file.writeUInt16LE(2, 32);
  file.writeUInt16LE(16, 34); file.write('data', 36); file.writeUInt32LE(2 * frames, 40);
  for (let i = 0; i < frames; ++i) file.writeInt16LE(sample(i), 44 + 2 * i);
  return file;
}
const work = mkdtempSync(join(tmpdir(), 'sonbit-page-bench-'));
const hits = [];
for (let k = 0; k < 50; ++k) {
  const path = join(work, `hit${String(k).padStart(2, '0')}.wav`);
  writeFileSync(path, wav(44100, (i) => Math.round(20000 * Math.exp(-i / (2000 + 300 * k)) * Math.sin(i / (5 + k / 5)))));
  hits.push(path);
}
const projectSamples = 3000;
const projectPath = join(work, 'project.zip');
{
  const { zipSync, strToU8 } = createRequire(join(root, 'web', 'package.json'))('fflate');
  const entries = {};
  const samples = [];
  for (let k = 0; k < projectSamples; ++k) {
    const name = `s${k}.wav`;
    entries[name] = wav(2250, (i) => Math.round(15000 * Math.sin(i / (3 + (k % 17))) * Math.exp(-i / 900)));
    samples.push({ name, settings: { pitch: String(100 + (k % 50)) } });
  }
  entries['sonbit-project.json'] = strToU8(JSON.stringify({ format: 'sonbit-project', version: 1, current: 0, samples }));
  writeFileSync(projectPath, zipSync(entries));
}
const tenMinutes = join(work, 'ten-minutes.wav');
writeFileSync(tenMinutes, wav(44100 * 600, (i) => Math.round((i / (44100 * 600)) * 30000 * Math.sin(i / 25))));

const rss = (browser) => chromiumRss(browser).total;
const mb = (bytes) => (bytes / 1048576).toFixed(0);

const browser = await puppeteer.launch({ executablePath: chromium, headless: true, protocolTimeout: 900000,
  args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1600, height: 1000 });
  await page.goto(pathToFileURL(join(buildDir, 'index.html')).href);
  await page.waitForSelector('body[data-ready=yes]', { timeout: 30000 });
  await new Promise((r) => setTimeout(r, 1000));
  const empty = rss(browser);
  await page.evaluate(() => {
    window.longest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longest = Math.max(window.longest, entry.duration);
    }).observe({ type: 'longtask' });
  });
  const idle = () => page.evaluate(() => window.sonbitPage.idle());
  const rows = [];

  let started = Date.now();
  await (await page.$('#file')).uploadFile(...hits);
  await page.waitForFunction(() => window.sonbitPage.samples.length === 50 &&
    window.sonbitPage.samples.every((sample) => sample.summary), { timeout: 120000, polling: 100 });
  await idle();
  rows.push(['50 one-second samples opened and converted', `${Date.now() - started} ms`,
    `${(await page.evaluate(() => window.longest)).toFixed(0)} ms`, `${mb(rss(browser) - empty)} MB`]);

  await page.evaluate(() => { window.longest = 0; });
  started = Date.now();
  await (await page.$('#file')).uploadFile(tenMinutes);
  await page.waitForFunction(() => window.sonbitPage.name === 'ten-minutes.wav' && window.sonbitPage.result,
    { timeout: 120000, polling: 100 });
  await idle();
  rows.push(['and a ten-minute file (50 MB) opened, converted, plotted', `${Date.now() - started} ms`,
    `${(await page.evaluate(() => window.longest)).toFixed(0)} ms`, `${mb(rss(browser) - empty)} MB`]);

  // The optimal encoder with its gain searched on the ten minutes.
  await page.evaluate(() => { window.longest = 0; });
  started = Date.now();
  await page.$eval('#encoder', (e) => { e.value = 'optimal'; e.dispatchEvent(new Event('input')); });
  await new Promise((r) => setTimeout(r, 300));
  await idle();
  rows.push(['the ten minutes encoded again, optimal', `${Date.now() - started} ms`,
    `${(await page.evaluate(() => window.longest)).toFixed(0)} ms`, `${mb(rss(browser) - empty)} MB`]);

  // Redraws: the whole file, then each zoom in by two down to a few samples.
  const draws = [];
  await page.click('#zoom-all');
  await idle();
  for (let level = 0; level <= 18; ++level) {
    const times = [];
    for (let k = 0; k < 5; ++k) {
      await page.evaluate(() => { window.sonbitPage.drawMs = 0; });
      await page.click(k % 2 ? '#pan-left' : '#pan-right');
      await idle();
      times.push(await page.evaluate(() => window.sonbitPage.drawMs));
    }
    times.sort((a, b) => a - b);
    draws.push([level, times[2], times[4]]);
    await page.click('#zoom-in');
    await idle();
  }
  // A project of 3000 short samples (a ZIP as the page saves one), opened
  // on a page of its own: until the set lists them, and until every row
  // has its conversion.
  const project = await browser.newPage();
  await project.setViewport({ width: 1600, height: 1000 });
  await project.goto(pathToFileURL(join(buildDir, 'index.html')).href);
  await project.waitForSelector('body[data-ready=yes]', { timeout: 30000 });
  // The set the first page kept in the browser goes first.
  await project.evaluate(() => window.sonbitPage.idle());
  await project.click('#clear-set');
  await project.waitForFunction(() => window.sonbitPage.samples.length === 0, { timeout: 60000 });
  await project.evaluate(() => window.sonbitPage.idle());
  started = Date.now();
  await (await project.$('#file')).uploadFile(projectPath);
  await project.waitForFunction((n) => window.sonbitPage.samples.length === n, { timeout: 600000, polling: 100 },
    projectSamples);
  const listed = Date.now() - started;
  await project.waitForFunction(() => window.sonbitPage.samples.every((sample) => sample.summary),
    { timeout: 600000, polling: 100 });
  await project.evaluate(() => window.sonbitPage.idle());
  rows.push([`a project of ${projectSamples} samples (${mb(statSync(projectPath).size)} MB) opened: listed`,
    `${listed} ms`, '', '']);
  rows.push(['and every row converted', `${Date.now() - started} ms (target < 10000)`, '', '']);
  await project.close();

  const worst = Math.max(...draws.map((d) => d[1]));
  console.log('| run | time | longest task on the page\'s thread | memory over the empty page |');
  console.log('|---|---|---|---|');
  for (const row of rows) console.log(`| ${row.join(' | ')} |`);
  console.log(`\nempty page: all of Chromium ${mb(empty)} MB`);
  console.log(`plot redraw of the ten minutes, median of 5 at each of 19 zooms (600 s down to ${(600 / 2 ** 18 * 1000).toFixed(1)} ms): ` +
    `worst median ${worst.toFixed(1)} ms, slowest single ${Math.max(...draws.map((d) => d[2])).toFixed(1)} ms`);
  for (const [level, median, slowest] of draws) console.log(`  zoom ${level}: ${median.toFixed(1)} ms (slowest ${slowest.toFixed(1)})`);
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
