// The page in headless Chromium:
//   node browser-test.mjs BUILD_DIR EXAMPLE_WAV DIGESTS_TXT CHROMIUM
// Opens the built page from file://, converts the example at pitch 150 and
// offset -3, and checks the lines, the output rate, the downloads against
// the committed digests of what the command-line tools write, that the plot
// has drawn, the refusals and the prepared copy, and that no request leaves
// the page's own files. Saves a screenshot as BUILD_DIR/page.png.
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync, rmSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';
import { chromiumRss } from './chromium-rss.mjs';

const [buildDir, examplePath, digestsPath, chromium] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
};
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const digests = new Map();
for (const line of readFileSync(digestsPath, 'utf8').split('\n')) {
  const gap = line.indexOf('  ');
  if (!line.startsWith('#') && gap > 0) digests.set(line.slice(gap + 2).trim(), line.slice(0, gap));
}

// The encoders' committed streams, beside the digest list.
const encodedDigests = new Map();
for (const line of readFileSync(join(dirname(digestsPath), 'encoded-digests.txt'), 'utf8').split('\n')) {
  const gap = line.indexOf('  ');
  if (!line.startsWith('#') && gap > 0) {
    const [run, figures] = line.slice(gap + 2).split(' = ');
    encodedDigests.set(run, line.slice(0, gap));
    encodedDigests.set(`${run} =`, figures.trim().split(' ')); // the measure and the gain, in dB
  }
}

const work = mkdtempSync(join(tmpdir(), 'sonbit-page-'));
const downloads = join(work, 'downloads');
// A 40-byte file, and a canonical 32-bit float file of a quiet sine.
const short = join(work, 'short.wav');
writeFileSync(short, Buffer.alloc(40));
const floatFile = join(work, 'float.wav');
{
  const frames = 8000;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; ++i) data.writeFloatLE(0.5 * Math.sin(i / 10), i * 4);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); header.writeUInt16LE(3, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(8000, 24); header.writeUInt32LE(32000, 28); header.writeUInt16LE(4, 32);
  header.writeUInt16LE(32, 34); header.write('data', 36); header.writeUInt32LE(data.length, 40);
  writeFileSync(floatFile, Buffer.concat([header, data]));
}
// A float file of two channels, a text file, ten megabytes of 16-bit mono,
// and a file that changes on disk.
const floatWav = (channels, frames) => {
  const data = Buffer.alloc(frames * 4 * channels);
  for (let i = 0; i < frames * channels; ++i) data.writeFloatLE(0.25 * Math.sin(i / 7), i * 4);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); header.writeUInt16LE(3, 20); header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(8000, 24); header.writeUInt32LE(32000 * channels, 28); header.writeUInt16LE(4 * channels, 32);
  header.writeUInt16LE(32, 34); header.write('data', 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
};
const stereoFloat = join(work, 'stereo-float.wav');
writeFileSync(stereoFloat, floatWav(2, 4000));
const textFile = join(work, 'notes.txt');
writeFileSync(textFile, 'These are notes, not a sound: a text file of more than forty-four bytes.\n');
const bigFile = join(work, 'big.wav');
{
  const header = Buffer.from(readFileSync(examplePath).subarray(0, 44));
  const data = Buffer.alloc(10 << 20, 0x40);
  header.writeUInt32LE(36 + data.length, 4);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(bigFile, Buffer.concat([header, data]));
}
// Ten minutes at 44.1 kHz, 16-bit mono, a tone whose level rises to the end.
const tenMinutes = join(work, 'ten-minutes.wav');
{
  const frames = 44100 * 600;
  const file = Buffer.alloc(44 + 2 * frames);
  const header = Buffer.from(readFileSync(examplePath).subarray(0, 44));
  header.writeUInt32LE(36 + 2 * frames, 4);
  header.writeUInt32LE(44100, 24);
  header.writeUInt32LE(88200, 28);
  header.writeUInt32LE(2 * frames, 40);
  header.copy(file, 0);
  for (let i = 0; i < frames; ++i) file.writeInt16LE(Math.round((i / frames) * 30000 * Math.sin(i / 25)), 44 + 2 * i);
  writeFileSync(tenMinutes, file);
}
const changing = join(work, 'changing.wav');
writeFileSync(changing, readFileSync(examplePath));


// As a user starts it: no flag that loosens what a file:// page may do.
const browser = await puppeteer.launch({ executablePath: chromium, headless: true,
  args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  const foreign = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith('file://') && !url.startsWith('data:') && !url.startsWith('blob:')) foreign.push(url);
  });
  page.on('pageerror', (error) => failures.push('page error: ' + error.message));
  const cdp = await page.target().createCDPSession();
  await cdp.send('Page.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

  const started = Date.now();
  await page.goto(pathToFileURL(join(buildDir, 'index.html')).href);
  await page.waitForSelector('body[data-ready=yes]', { timeout: 20000 });
  const loadMs = Date.now() - started;
  console.log(`page ready in ${loadMs} ms`);
  check(await page.$eval('#play', (e) => e.disabled) && await page.$eval('#stop', (e) => e.disabled),
    'Play and Stop wait for a file');
  check(await page.$eval('link[rel=icon]', (e) => e.href.startsWith('data:')), 'the page names its own icon');

  const open = async (path) => {
    const input = await page.$('#file');
    await input.uploadFile(path);
    await page.waitForFunction((name) => window.sonbitPage.result && window.sonbitPage.name === name,
      {}, path.split('/').pop());
    await idle();
  };
  const text = (selector) => page.$eval(selector, (e) => e.textContent);
  const setField = async (selector, value) => {
    await page.$eval(selector, (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, value);
  };
  // Past the 150 ms debounce, and until the page's Worker has answered.
  const idle = (p = page) => p.evaluate(() => window.sonbitPage.idle());
  const settled = async () => {
    await new Promise((resolve) => setTimeout(resolve, 400));
    await idle();
  };

  await open(examplePath);
  check(await page.$eval('#tool-status', (e) => e.hidden) && !(await page.evaluate(() => window.sonbitPage.onPageThread())),
    'the tool runs in its Worker, with nothing to say');
  await setField('#pitch', '150');
  await setField('#offset', '-3');
  await settled();
  check((await text('#lines')) === 'Read...\nConvert...\nFINISH\n', 'the example converts with the tool\'s lines');
  check((await text('#rate')) === '14700 Hz', `the output rate is shown (${await text('#rate')})`);
  const convertMs = await page.evaluate(() => window.sonbitPage.result.milliseconds);
  console.log(`example converted in ${convertMs.toFixed(1)} ms`);

  const downloaded = async (button, name) => {
    const path = join(downloads, name);
    if (existsSync(path)) rmSync(path);
    await page.click(button);
    await idle();
    for (let i = 0; i < 100 && !(existsSync(path) && !readdirSync(downloads).some((f) => f.endsWith('.crdownload'))); ++i)
      await new Promise((resolve) => setTimeout(resolve, 50));
    return existsSync(path) ? readFileSync(path) : Buffer.alloc(0);
  };
  const stream = await downloaded('#save-stream', 'example.pcm');
  check(sha256(stream) === digests.get('example.wav 150 -3'), 'the stream is what sonbit writes');
  const preview = await downloaded('#save-preview', 'example-preview.wav');
  check(sha256(preview) === digests.get('example.wav 150 -3 preview 14700'), 'the preview is what sonbit-preview writes');

  // A download at once after a change saves the stream of the new settings.
  await setField('#pitch', '100');
  await setField('#offset', '0');
  const fresh = await downloaded('#save-stream', 'example.pcm');
  check(sha256(fresh) === digests.get('example.wav 100 0'), 'a download right after a change saves the new stream');
  await setField('#pitch', '150');
  await setField('#offset', '-3');
  await settled();

  // The sample's span: frames and fades make the copy that sonbit-pack's
  // from=, to=, fade-in= and fade-out= convert, here through the package's
  // own calls; the list line says so.
  {
    const sonbit = await import(pathToFileURL(join(buildDir, 'npm', 'sonbit.js')).href);
    const example = readFileSync(examplePath);
    const wanted = sonbit.convert(sonbit.prepare(example, { channel: 0, from: 1000, to: 21000, fadeIn: 500, fadeOut: 800 }),
      150, -3);
    await setField('#span-from', '1000');
    await setField('#span-to', '21000');
    await setField('#fade-in', '500');
    await setField('#fade-out', '800');
    await settled();
    const spanned = await downloaded('#save-stream', 'example.pcm');
    check(sha256(spanned) === sha256(Buffer.from(wanted)), 'the span\'s stream is its copy\'s, as sonbit-pack writes it');
    check((await text('#list-line')) === 'example.wav from=1000 to=21000 fade-in=500 fade-out=800 pitch=150 offset=-3',
      `the list line names the span (${await text('#list-line')})`);
    check((await text('#span-info')) === '20000 frames', `the span's frames are shown (${await text('#span-info')})`);
    // A drag across the plot selects, in whole bytes; Trim makes it the span.
    const box = await (await page.$('#plot')).boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    await settled();
    check((await text('#selection-info')).startsWith('selected: frames '), `the drag selects (${await text('#selection-info')})`);
    await page.click('#trim-selection');
    await settled();
    const from = Number(await page.$eval('#span-from', (e) => e.value));
    const to = Number(await page.$eval('#span-to', (e) => e.value));
    const outputs = (to - from) * 100 / 150;
    // The plot's time axis is the whole file's (44100 frames) once a span
    // is taken, so the drag names the file's own frames.
    check(Math.abs(from - 11025) < 300 && Math.abs(to - 33075) < 300 && Number.isInteger(outputs / 8),
      `a drag on the whole file's time axis takes a span (${from} to ${to})`);
    // Cleared, the whole file converts again.
    for (const field of ['#span-from', '#span-to', '#fade-in', '#fade-out']) await setField(field, '');
    await settled();
    const whole = await downloaded('#save-stream', 'example.pcm');
    check(sha256(whole) === digests.get('example.wav 150 -3'), 'cleared, the span gives the whole file\'s stream again');
  }

  // A call that fails in the module (here: more memory than wasm32 has)
  // ends its Worker; the file is opened again in a new one, so the next
  // change converts.
  const failed = await page.evaluate(() => window.sonbitPage.tool.sound(0, 0, 2 ** 29).then(() => false, () => true));
  check(failed, 'a call past the module\'s memory fails');
  await setField('#pitch', '100');
  await settled();
  check((await text('#lines')) === 'Read...\nConvert...\nFINISH\n', 'and the next change converts in a new module');
  const again = await downloaded('#save-stream', 'example.pcm');
  check(sha256(again) === digests.get('example.wav 100 -3'), 'with the same bytes');
  await setField('#pitch', '150');
  await settled();

  // The optimal encoder with the gain searched: the committed stream, its
  // measure above the greedy encoder's at the same gain, and C to hear that.
  await setField('#pitch', '100');
  await setField('#offset', '0');
  await page.select('#encoder', 'optimal');
  await page.$eval('#gain-auto', (e) => { e.checked = true; e.dispatchEvent(new Event('input')); });
  await settled();
  const optimalStream = await downloaded('#save-stream', 'example.pcm');
  check(sha256(optimalStream) === encodedDigests.get('example.wav 100 0 encoder=optimal gain=auto'),
    'the optimal stream with the gain searched is the committed one');
  const [quality, gain] = encodedDigests.get('example.wav 100 0 encoder=optimal gain=auto =');
  const measured = await text('#quality');
  check(measured === `${quality} dB`, `its measure is shown (${measured})`);
  check((await text('#greedy-quality')).startsWith('(greedy at the same gain: ') &&
    parseFloat((await text('#greedy-quality')).split(': ')[1]) < Number(quality),
    `beside the greedy one's (${await text('#greedy-quality')})`);
  check((await text('#encoded-info')).includes(`gain found: ${gain} dB`), `and the gain found (${await text('#encoded-info')})`);
  check((await text('#gain-value')).startsWith(`${gain} dB`) &&
    Math.abs(Number(await page.$eval('#gain', (e) => e.value)) - Number(gain)) <= 0.25,
    `the slider shows the gain found (${await text('#gain-value')})`);
  check(!(await page.$eval('#c-choice', (e) => e.hidden)), 'C, the greedy stream, can be heard');
  await page.select('#encoder', 'greedy');
  await page.$eval('#gain-auto', (e) => { e.checked = false; e.dispatchEvent(new Event('input')); });
  await setField('#pitch', '150');
  await setField('#offset', '-3');
  await settled();
  check(await page.$eval('#c-choice', (e) => e.hidden), 'and is gone with the greedy encoder');

  // A field out of its range: marked there, with the plot and the lines of
  // the last good settings kept; the mark goes with the error.
  await setField('#end-index', '33');
  await settled();
  check(await page.$eval('#end-index', (e) => e.getAttribute('aria-invalid') === 'true') &&
    (await text('#field-error')).includes('same parity'), `a wrong end index is marked at its field (${await text('#field-error')})`);
  check((await text('#lines')) === 'Read...\nConvert...\nFINISH\n' &&
    await page.evaluate(() => window.sonbitPage.result.converted), 'and the last good conversion stays shown');
  await setField('#start-index', '1.5');
  await settled();
  check(await page.$eval('#start-index', (e) => e.getAttribute('aria-invalid') === 'true'),
    `a start index that is no whole number is marked too (${await text('#field-error')})`);
  await setField('#start-index', '32');
  await setField('#end-index', '');
  await settled();
  check(!(await page.$eval('#end-index', (e) => e.hasAttribute('aria-invalid'))) &&
    await page.$eval('#field-error', (e) => e.hidden), 'and the mark goes once the field is right');

  // From the narrowest width the page is for to the widest: each label
  // beside its field and on one line, and nothing wider than the window.
  for (const width of [1024, 1280, 1920]) {
    await page.setViewport({ width, height: 1400 });
    const apart = await page.$$eval('.field', (fields) => fields.filter((f) => {
      const label = f.querySelector('label').getBoundingClientRect();
      const control = f.querySelector('input, select').getBoundingClientRect();
      return Math.abs(label.top + label.height / 2 - (control.top + control.height / 2)) > control.height;
    }).length);
    check(apart === 0, `at ${width} px every label is beside its field (${apart} apart)`);
    const wrapped = await page.$$eval('label, legend, th, button', (elements) => elements.filter((e) => {
      const box = e.getBoundingClientRect();
      return box.height > 0 && box.height > 1.9 * parseFloat(getComputedStyle(e).fontSize) * 1.25;
    }).map((e) => e.textContent.trim().slice(0, 30)));
    check(wrapped.length === 0, `at ${width} px no label, legend, heading or button wraps (${wrapped.join(' | ')})`);
    const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    check(scrollWidth <= width, `at ${width} px nothing is wider than the window (${scrollWidth} px)`);
  }
  await page.setViewport({ width: 1200, height: 1400 });
  // The plot drawn again at its new box's size before it is read: the
  // resize reaches the page a frame or more later.
  await page.waitForFunction(() => {
    const canvas = document.querySelector('#plot');
    return canvas.width === Math.max(1, Math.round(canvas.clientWidth * (window.devicePixelRatio || 1)));
  }, { timeout: 10000 });
  await settled();

  const drawn = await page.$eval('#plot', (canvas) => {
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let coloured = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      const grey = pixels[i] === pixels[i + 1] && pixels[i + 1] === pixels[i + 2];
      if (!grey) ++coloured;
    }
    return coloured;
  });
  check(drawn > 1000, `the plot has drawn (${drawn} coloured pixels)`);
  // Each series in a lane of its own, which can be hidden: the source's
  // colour (#9ab) only while its lane shows.
  const sourcePixels = () => page.$eval('#plot', (canvas) => {
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < pixels.length; i += 4) if (pixels[i] === 0x99 && pixels[i + 1] === 0xaa && pixels[i + 2] === 0xbb) ++count;
    return count;
  });
  // The box toggled by the element itself: a pointer's click lands where
  // the box was laid out a moment before, which a row coming in may move.
  const toggleSource = () => page.$eval('#lane-source', (box) => box.click());
  const withSource = await sourcePixels();
  await toggleSource();
  await settled();
  const withoutSource = await sourcePixels();
  await toggleSource();
  await settled();
  // Shown again: the source's colour back on its lane, waited for rather
  // than raced.
  await page.waitForFunction((want) => {
    const canvas = document.querySelector('#plot');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < pixels.length; i += 4) if (pixels[i] === 0x99 && pixels[i + 1] === 0xaa && pixels[i + 2] === 0xbb) ++count;
    return count > want / 2;
  }, { timeout: 10000, polling: 200 }, withSource).catch(() => {});
  const shownAgain = await sourcePixels();
  check(withSource > 1000 && withoutSource === 0 && shownAgain > withSource / 2,
    `the source's lane hides and shows again (${withSource}, ${withoutSource}, ${shownAgain} pixels)`);

  // The playback rate field sets the nearest pitch.
  await setField('#playback', '11025');
  await settled();
  check((await page.$eval('#pitch', (e) => e.value)) === '200', 'a wanted playback rate sets the nearest pitch');
  await page.screenshot({ path: join(buildDir, 'page.png'), fullPage: true });
  await setField('#pitch', '150');
  check((await page.$eval('#playback', (e) => e.value)) === '', 'a PITCH typed by hand clears the wanted rate');
  // The chip's rates as presets: NTSC 15 of a 22050 Hz file is PITCH 67.
  await page.select('#table-rate', 'ntsc:15');
  await settled();
  check((await page.$eval('#pitch', (e) => e.value)) === '67', 'the chip\'s rate NTSC 15 sets its PITCH');
  check((await page.$eval('#playback', (e) => e.value)) === '33143.94',
    `the chip's rate shows in the wanted rate to the hundredth (${await page.$eval('#playback', (e) => e.value)})`);
  // Its whole PITCH plays 32910.45 Hz of the 33143.9 wanted: 12.2 cents flat.
  check((await text('#detune')) === '(-12.2 cents from the 33143.9 Hz wanted)',
    `the detune of the whole PITCH is said (${await text('#detune')})`);
  check((await page.$$eval('#table-rate option', (o) => o.length)) === 33, 'the 32 rates of the table are offered');
  await setField('#pitch', '150');
  check((await page.$eval('#table-rate', (e) => e.value)) === '', 'a PITCH typed by hand clears the chip\'s rate');
  await settled();
  check((await text('#detune')) === '', `a PITCH typed by hand wants no rate (${await text('#detune')})`);

  // The rate the preview really has, where it is not the output rate.
  await setField('#pitch', '1');
  await settled();
  check((await text('#rate')) === '2205000 Hz' && (await text('#preview-rate')).includes('1000000 Hz'),
    `PITCH 1 says the preview plays at 1000000 Hz (${await text('#preview-rate')})`);
  await setField('#pitch', '150');
  await settled();

  // Playing shows itself, and Stop stops it.
  await page.click('#play');
  await idle();
  check((await text('#playing')).startsWith('Playing A') && !(await page.$eval('#stop', (e) => e.disabled)),
    `playing shows (${await text('#playing')})`);
  await page.click('#stop');
  check((await text('#playing')) === '' && await page.$eval('#stop', (e) => e.disabled), 'Stop ends it');
  // Keys: the list one key away, B chosen, Space plays and stops.
  await page.focus('#show-keys');
  await page.keyboard.press('?');
  check(!(await page.$eval('#keys', (e) => e.hidden)), 'the list of keys is one key away');
  await page.keyboard.press('?');
  await page.keyboard.press('b');
  check(await page.$eval('input[name=ab][value=b]', (e) => e.checked), 'B is a key away');
  await page.keyboard.press('Space');
  await idle();
  check((await text('#playing')).startsWith('Playing B'), `Space plays (${await text('#playing')})`);
  await page.keyboard.press('Space');
  check((await text('#playing')) === '', 'and stops');
  await page.keyboard.press('a');
  // Undo and redo of a change of the settings.
  await setField('#pitch', '120');
  await settled();
  await page.focus('#play');
  await page.keyboard.down('Control');
  await page.keyboard.press('z');
  await page.keyboard.up('Control');
  await settled();
  const undone = await page.$eval('#pitch', (e) => e.value);
  await page.keyboard.down('Control');
  await page.keyboard.press('y');
  await page.keyboard.up('Control');
  await settled();
  const redone = await page.$eval('#pitch', (e) => e.value);
  check(undone === '150' && redone === '120' && (await text('#rate')) === '18375 Hz',
    `Ctrl+Z undoes a change and Ctrl+Y does it again (${undone}, ${redone})`);
  await setField('#pitch', '150');
  await settled();
  // A looped stream plays looped (B), its join marked on the plot.
  await page.click('#loop');
  await settled();
  await page.click('input[name=ab][value=b]');
  await page.click('#play');
  await idle();
  check((await text('#playing')).includes('looped') && await page.evaluate(() => window.sonbitPage.playing.node.loop),
    `a looped stream plays looped (${await text('#playing')})`);
  await page.click('#stop');
  await page.click('#loop');
  await page.click('input[name=ab][value=a]');
  await settled();

  // Zoomed far in, the two time labels still differ.
  for (let i = 0; i < 14; ++i) await page.click('#zoom-in');
  await idle();
  const labels = await page.evaluate(() => window.sonbitPage.labels);
  check(labels.length === 2 && labels[0] !== labels[1], `zoomed in, the time labels differ (${labels.join(', ')})`);
  // Along the axis, round times between the ends, each once, in order.
  const ticks = await page.evaluate(() => window.sonbitPage.ticks);
  const tickTimes = ticks.map((t) => Number.parseFloat(t));
  check(ticks.length >= 1 && new Set(ticks).size === ticks.length &&
    tickTimes.every((t, i) => i === 0 || t > tickTimes[i - 1]) &&
    tickTimes.every((t) => t >= Number.parseFloat(labels[0]) && t <= Number.parseFloat(labels[1])),
  `the time axis is labelled along its length (${ticks.join(', ')} between ${labels.join(' and ')})`);
  await page.click('#zoom-all');

  // One minute at 44.1 kHz, 16-bit mono, converted in the page.
  const minuteMs = await page.evaluate(async () => {
    const tool = window.sonbitPage.tool;
    const frames = 44100 * 60;
    const bytes = new Uint8Array(44 + 2 * frames);
    const view = new DataView(bytes.buffer);
    const put = (at, s) => { for (let i = 0; i < s.length; ++i) bytes[at + i] = s.charCodeAt(i); };
    put(0, 'RIFF'); view.setUint32(4, 36 + 2 * frames, true); put(8, 'WAVEfmt ');
    view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
    view.setUint32(24, 44100, true); view.setUint32(28, 88200, true); view.setUint16(32, 2, true);
    view.setUint16(34, 16, true); put(36, 'data'); view.setUint32(40, 2 * frames, true);
    for (let i = 0; i < frames; ++i) view.setInt16(44 + 2 * i, Math.round(12000 * Math.sin(i / 20)), true);
    const started = performance.now();
    await tool.openFile(bytes);
    const r = await tool.convertOpened({ pitch: '150', offset: '-3' });
    return r.converted ? performance.now() - started : -1;
  });
  check(minuteMs > 0, `a one-minute 44.1 kHz file converts (${minuteMs.toFixed(0)} ms)`);

  await open(short);
  await settled();
  check((await text('#lines')) === 'Read...\nFILE READ ERROR!\n', 'a 40-byte file shows FILE READ ERROR!');

  // No WAV file at all: the tool's line and why; no header numbers, no prepare.
  await open(textFile);
  check((await text('#lines')) === 'Read...\nTHIS IS NOT A .WAV FILE!\n', 'a text file is no WAV file');
  check((await text('#info')).endsWith('not a RIFF/WAVE file'), `and shows no header fields (${await text('#info')})`);
  check((await text('#reason')).startsWith('sonbit: notes.txt: bytes 0-3 are "Thes"'), 'and says why');
  check(await page.$eval('#prepare', (e) => e.hidden), 'and offers no copy');

  // An output too large for the page is refused, with nothing stale on offer.
  await open(bigFile);
  await setField('#pitch', '1');
  await settled();
  check((await text('#lines')) === 'Read...\nFILE READ ERROR!\n', 'PITCH 1 on 10 MB is refused');
  check((await text('#reason')).includes('more than the 1536 MiB allowed here'), `with its reason (${await text('#reason')})`);
  check(await page.$eval('#save-stream', (e) => e.disabled) && (await text('#rate')) === '-',
    'and no old stream or rate stays on offer');
  await setField('#pitch', '150');
  await settled();

  // The same file chosen again, changed on disk, is read again.
  await open(changing);
  writeFileSync(changing, Buffer.alloc(40));
  await (await page.$('#file')).uploadFile(changing);
  await page.waitForFunction(() => document.getElementById('lines').textContent.includes('FILE READ ERROR!'),
    { timeout: 5000 }).catch(() => {});
  check((await text('#lines')) === 'Read...\nFILE READ ERROR!\n', 'a file changed on disk is read again');

  // Preparing from the second channel keeps that channel chosen.
  await open(stereoFloat);
  await page.select('#channel', '1');
  await page.click('#make-copy');
  await settled();
  check((await page.$eval('#channel', (e) => e.value)) === '1', 'the chosen channel stays chosen after preparing');

  await open(floatFile);
  await settled();
  check((await text('#lines')) === 'Read...\nFILE FORMAT ERROR!\n', 'a float file is refused');
  check(!(await page.$eval('#prepare', (e) => e.hidden)), 'and prepare is offered');
  check((await text('#reason')).includes('float.wav') && !(await text('#reason')).includes('in.wav'),
    `its advice names the file (${await text('#reason')})`);
  await page.click('#make-copy');
  await settled();
  check((await text('#lines')) === 'Read...\nConvert...\nFINISH\n', 'the prepared copy converts');
  check((await text('#prepare-status')) === `Prepared: ${44 + 2 * 8000} bytes, converted below.`,
    `and its size is shown (${await text('#prepare-status')})`);
  const copy = await downloaded('#save-copy', 'float-16bit.wav');
  check(copy.length === 44 + 2 * 8000 && copy.toString('latin1', 20, 22) === '\x01\x00',
    'the copy downloads as a canonical 16-bit file');

  // Ten minutes, in a page of its own: the plot reaches the end at every
  // zoom, B plays the whole stream, and what the page holds stays bounded
  // (reported, not held to).
  await page.close();
  const rssBefore = chromiumRss(browser);
  // A context of its own: not the set the first page kept in this browser.
  const tenPage = await (await browser.createBrowserContext()).newPage();
  tenPage.on('pageerror', (error) => failures.push('page error: ' + error.message));
  await tenPage.setViewport({ width: 1200, height: 1400 });
  await tenPage.goto(pathToFileURL(join(buildDir, 'index.html')).href);
  await tenPage.waitForSelector('body[data-ready=yes]', { timeout: 20000 });
  const rssEmpty = chromiumRss(browser);
  // The longest task on the page's own thread while it converts (the tool
  // runs in a Worker): reported.
  await tenPage.evaluate(() => {
    window.longestTask = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longestTask = Math.max(window.longestTask, entry.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  const tenStarted = Date.now();
  await (await tenPage.$('#file')).uploadFile(tenMinutes);
  await tenPage.waitForFunction(() => window.sonbitPage.result && window.sonbitPage.name === 'ten-minutes.wav',
    { timeout: 60000 });
  await idle(tenPage);
  const lastColumns = await tenPage.$eval('#plot', (canvas) => {
    const pixels = canvas.getContext('2d').getImageData(canvas.width - 30, 20, 25, canvas.height - 20).data;
    let coloured = 0;
    for (let i = 0; i < pixels.length; i += 4) if (!(pixels[i] === pixels[i + 1] && pixels[i + 1] === pixels[i + 2])) ++coloured;
    return coloured;
  });
  const allLabels = await tenPage.evaluate(() => window.sonbitPage.labels);
  const allTicks = await tenPage.evaluate(() => window.sonbitPage.ticks);
  check(['100 s', '300 s', '500 s'].every((t) => allTicks.includes(t)),
    `the ten minutes' axis is labelled along its length (${allTicks.join(', ')})`);
  check(lastColumns > 100 && allLabels[1] === '600.000 s',
    `the whole ten minutes are plotted (${allLabels.join(' to ')}, ${lastColumns} coloured pixels at the end)`);
  for (let i = 0; i < 6; ++i) await tenPage.click('#zoom-in');
  for (let i = 0; i < 150; ++i) await tenPage.click('#pan-right');
  await idle(tenPage);
  const endLabels = await tenPage.evaluate(() => window.sonbitPage.labels);
  check(endLabels[1] === '600.000 s' && endLabels[0] !== '0.000 s',
    `zoomed in and panned, the view reaches the end (${endLabels.join(' to ')})`);
  const tenMs = Date.now() - tenStarted;
  const longestTask = await tenPage.evaluate(() => window.longestTask);
  const rssConverted = chromiumRss(browser);
  await tenPage.click('input[name=ab][value=b]');
  await tenPage.click('#play');
  await idle(tenPage);
  const played = await tenPage.evaluate(() => window.sonbitPage.playing && window.sonbitPage.playing.node.buffer.duration);
  check(Math.abs(played - 600) < 0.01, `B plays the whole stream (${played} s)`);
  const rssPlaying = chromiumRss(browser);
  await tenPage.click('#stop');
  const mb = (bytes) => (bytes / 1048576).toFixed(0);
  console.log(`figures: ten minutes at 44.1 kHz (${mb(statSync(tenMinutes).size)} MB): all of Chromium ` +
    `${mb(rssBefore.total)} MB before the page, ${mb(rssEmpty.total)} MB with it, ` +
    `${mb(rssConverted.total)} MB converted and plotted, ${mb(rssPlaying.total)} MB playing B; ` +
    `the largest process ${mb(rssPlaying.largest)} MB; opened, converted and plotted in ${tenMs} ms, the longest ` +
    `task on the page's thread meanwhile ${longestTask.toFixed(0)} ms`);

  check(foreign.length === 0, `no request leaves the page's own files ${foreign.join(' ')}`);
  console.log(`figures: load ${loadMs} ms, example ${convertMs.toFixed(1)} ms, one minute ${minuteMs.toFixed(0)} ms`);
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
if (failures.length > 0) {
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log('all checks passed');
