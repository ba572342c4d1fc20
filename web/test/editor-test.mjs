// The page as a sample editor, from file:// in Chromium or Firefox:
//   node editor-test.mjs BUILD_DIR SONBIT_PACK chromium|firefox BROWSER
// Three WAV files, built here byte by byte, open as one set; a span taken
// on the plot, a loop, fades and a chip rate are set on them; the set is
// exported, and sonbit-pack (the native program) run on the exported list
// file beside the WAV files writes every exported file byte for byte. Undo,
// the set kept in the browser across a reload, and a project file saved and
// opened again. Saves BUILD_DIR/editor-HOW.png.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';

const require = createRequire(import.meta.url);
const { unzipSync, zipSync, strToU8 } = require(join(dirname(fileURLToPath(import.meta.url)), '..', 'node_modules', 'fflate'));

const [buildDir, packPath, how, executablePath] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${how}: ${what}`);
  if (!ok) failures.push(what);
};

// A canonical PCM file of the given frames (one array a channel).
function wav(rate, bits, channels) {
  const frames = channels[0].length;
  const size = bits / 8;
  const data = Buffer.alloc(frames * channels.length * size);
  for (let i = 0; i < frames; ++i) {
    for (const [c, samples] of channels.entries()) {
      const at = (i * channels.length + c) * size;
      if (bits === 16) data.writeInt16LE(samples[i], at);
      else data.writeUInt8(samples[i], at);
    }
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(channels.length, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * channels.length * size, 28);
  header.writeUInt16LE(channels.length * size, 32); header.writeUInt16LE(bits, 34);
  header.write('data', 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}
const work = mkdtempSync(join(tmpdir(), 'sonbit-editor-'));
const sources = join(work, 'sources');
execFileSync('mkdir', ['-p', sources]);
// A noisy decaying hit, a tone to loop (its name has a space), and a quiet
// 8-bit stereo pad.
let seed = 12345;
const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32) * 2 - 1;
const files = {
  'kick.wav': wav(8000, 16, [Array.from({ length: 4000 }, (_, i) => Math.round(26000 * Math.exp(-i / 700) * noise()))]),
  'loop tone.wav': wav(22050, 16, [Array.from({ length: 6000 }, (_, i) => Math.round(14000 * Math.sin(i / 9)))]),
  'pad.wav': wav(11025, 8, [0, 1].map((c) => Array.from({ length: 5000 }, (_, i) => 128 + Math.round(20 * Math.sin(i / (15 + c)))))),
};
// A fourth whose name is no label: sonbit-pack refuses it until it has one.
files['9 lives.wav'] = files['kick.wav'];
for (const [name, bytes] of Object.entries(files)) writeFileSync(join(sources, name), bytes);

const firefox = how === 'firefox';
const browser = await puppeteer.launch({ browser: firefox ? 'firefox' : 'chrome', executablePath, headless: true,
  args: !firefox && process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  page.on('pageerror', (error) => failures.push('page error: ' + error.message));
  const url = pathToFileURL(join(buildDir, 'index.html')).href;
  const ready = async () => {
    await page.waitForSelector('body[data-ready=yes]', { timeout: 30000 });
    await idle();
  };
  const idle = () => page.evaluate(() => window.sonbitPage.idle());
  const settled = async () => {
    await new Promise((resolve) => setTimeout(resolve, 600));
    await idle();
  };
  const setField = (selector, value) => page.$eval(selector, (e, v) => {
    if (e.type === 'checkbox') e.checked = v;
    else e.value = v;
    e.dispatchEvent(new Event('input'));
  }, value);
  const field = (selector) => page.$eval(selector, (e) => (e.type === 'checkbox' ? e.checked : e.value));
  const names = () => page.evaluate(() => window.sonbitPage.samples.map((sample) => sample.name));
  const show = async (name) => {
    // The row's button found and clicked in one step in the page: the set's
    // rows may be made again between a lookup and a pointer's click.
    await page.evaluate((n) => {
      const button = [...document.querySelectorAll('#set-rows .sample-name')].find((b) => b.textContent === n);
      button.click();
    }, name);
    await page.waitForFunction((n) => window.sonbitPage.name === n && window.sonbitPage.result, {}, name);
    await settled();
  };
  await page.goto(url);
  await ready();

  // One choice of three files: the set, each row converted.
  await (await page.$('#file')).uploadFile(...['kick.wav', 'loop tone.wav', 'pad.wav'].map((name) => join(sources, name)));
  await page.waitForFunction(() => window.sonbitPage.samples.length === 3 &&
    window.sonbitPage.samples.every((sample) => sample.summary), { timeout: 30000 });
  await settled();
  check((await names()).join('|') === 'kick.wav|loop tone.wav|pad.wav', `the three files are the set (${await names()})`);
  const rows = await page.$$eval('#set-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  check(rows.length === 3 && rows.every((cells) => cells[5] === 'ok' && Number(cells[2]) > 0 && cells[3].endsWith(' Hz')),
    `each row has its bytes, rate, measure and state (${JSON.stringify(rows)})`);

  // The kick: PITCH 150, and a span taken by a drag on the plot, in
  // whole output bytes.
  await show('kick.wav');
  await setField('#pitch', '150');
  await settled();
  const box = await (await page.$('#plot')).boundingBox();
  await page.mouse.move(box.x + box.width * 0.1, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await settled();
  // The keys act while the plot has the focus the drag gave it: Space
  // plays the selection and stops it, Esc drops it and T has nothing to
  // trim then; a drag again selects it again.
  const focused = await page.evaluate(() => document.activeElement?.id);
  const selectedFirst = await page.evaluate(() => JSON.stringify(window.sonbitPage.selection));
  await page.keyboard.press(' ');
  await idle();
  const spaced = await page.evaluate(() => Boolean(window.sonbitPage.playing));
  await page.keyboard.press(' ');
  await idle();
  await page.keyboard.press('Escape');
  await idle();
  const dropped = await page.evaluate(() => window.sonbitPage.selection);
  check(focused === 'plot' && selectedFirst !== 'null' && spaced && !dropped,
    `with the plot focused, Space plays and Esc drops the selection (${focused}, ${spaced}, ${JSON.stringify(dropped)})`);
  // The note keys: K turns them on; Z plays the stream at the region's
  // slowest rate and 3 at its fastest, as a playback rate over the decoded
  // stream (nothing converts again); a key on screen is the same; Esc ends
  // them, and B is the stream's key again.
  const noteLabels = await page.$$eval('#note-row button', (buttons) => buttons.map((b) => b.textContent));
  const tableText = (value) => page.$eval(`#table-rate option[value="${value}"]`, (o) => o.textContent);
  const hzOf = async (value) => Number((await tableText(value)).match(/: ([0-9.]+) Hz/)[1]);
  await page.evaluate(() => { window.sonbitPage.result.notMadeAgain = true; });
  const noteNow = () => page.evaluate(() => {
    const p = window.sonbitPage.playing;
    return p ? { which: p.which, key: p.key, hz: p.hz, heard: p.node.playbackRate.value * p.node.buffer.sampleRate,
      pressed: [...document.querySelectorAll('#note-row button[aria-pressed=true]')].map((b) => b.dataset.key) } : null;
  });
  await page.keyboard.press('k');
  await page.keyboard.press('z');
  await idle();
  const low = await noteNow();
  await page.keyboard.press('3');
  await idle();
  const high = await noteNow();
  // The play cursor shows on the plot where the note has got to, and
  // moves on with it where the browser's audio clock runs (headless
  // Firefox keeps its audio suspended: the note stands at its start there,
  // and so does the cursor).
  const running = await page.evaluate(() => window.sonbitPage.audio?.state === 'running');
  const cursorAt = () => page.evaluate(() => (document.querySelector('#play-cursor').hidden ? null
    : window.sonbitPage.cursorTime));
  let cursorMoved = false;
  if (running) {
    const first = await page.waitForFunction(() => window.sonbitPage.cursorTime > 0 &&
      !document.querySelector('#play-cursor').hidden && window.sonbitPage.cursorTime, { timeout: 10000 })
      .then((handle) => handle.jsonValue(), () => null);
    cursorMoved = first !== null && await page.waitForFunction((t) => window.sonbitPage.cursorTime > t,
      { timeout: 10000 }, first).then(() => true, () => false);
  } else {
    await page.waitForFunction(() => !document.querySelector('#play-cursor').hidden, { timeout: 10000 })
      .catch(() => {});
    cursorMoved = (await cursorAt()) === 0;
    console.log(`${how}: the audio is suspended here: the cursor's movement is checked where the audio clock runs`);
  }
  check(cursorMoved, `the play cursor follows what plays (${running ? 'running' : 'suspended'}, at ${await cursorAt()} s)`);
  await page.click('#note-row button[data-key=c]');
  await idle();
  const clicked = await noteNow();
  const kept = await page.evaluate(() => window.sonbitPage.result.notMadeAgain === true);
  await page.keyboard.press('Escape');
  await idle();
  const ended = await page.evaluate(() => !window.sonbitPage.playing && !document.querySelector('#note-keys').checked);
  const near = (a, b) => Math.abs(a - b) < 0.05;
  check(noteLabels.length === 16 && noteLabels[0].startsWith('Z 0: ') && noteLabels[15].startsWith('3 15: '),
    `16 note keys, Z the slowest and 3 the fastest (${noteLabels[0]}, ${noteLabels[15]})`);
  check(low && low.which === 'note' && low.key === 'z' && near(low.heard, await hzOf('ntsc:0')) &&
    high && high.key === '3' && near(high.heard, await hzOf('ntsc:15')) && high.pressed.join() === '3' &&
    clicked && clicked.key === 'c' && near(clicked.heard, await hzOf('ntsc:4')) && kept && ended,
    `the note keys play the stream at the chip's rates, unconverted (${JSON.stringify([low, high, clicked, kept, ended])})`);
  await page.mouse.move(box.x + box.width * 0.1, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await settled();
  // The selection plays alone (B: the stream over its time), then T makes
  // it the sample's span.
  const selected = await page.evaluate(() => window.sonbitPage.selection);
  await page.click('input[name=ab][value=b]');
  await page.click('#play');
  await idle();
  const playing = await page.$eval('#playing', (e) => e.textContent);
  const seconds = selected ? (selected.to - selected.from) / 8000 : 0;
  check(selected && playing.includes(`(${seconds.toFixed(1)} s, the selection)`),
    `the selection plays alone (${playing}, ${seconds.toFixed(3)} s selected)`);
  await page.click('#stop');
  // Shift and drag pans a zoomed view, and leaves the selection be.
  await page.click('#zoom-in');
  await idle();
  const viewBefore = await page.evaluate(() => window.sonbitPage.view[0]);
  await page.keyboard.down('Shift');
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2, { steps: 3 });
  await page.mouse.up();
  await page.keyboard.up('Shift');
  await idle();
  const viewAfter = await page.evaluate(() => window.sonbitPage.view[0]);
  check(viewAfter > viewBefore && (await page.evaluate(() => window.sonbitPage.selection.from)) === selected.from,
    `Shift and drag pans (${viewBefore.toFixed(3)} s to ${viewAfter.toFixed(3)} s), the selection kept`);
  await page.click('#zoom-all');
  await idle();
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('t');
  await settled();
  const from = Number(await field('#span-from')), to = Number(await field('#span-to'));
  check(selected && from === selected.from && to === selected.to, 'T trims the sample to the selection');
  check(from > 200 && to < 2600 && Number.isInteger((to - from) * 100 / 150 / 8),
    `the selection is the sample's span, in whole bytes (${from} to ${to})`);
  check(Math.abs(Number(await field('#span-from-s')) - from / 8000) < 1e-6,
    `and its start in seconds beside it (${await field('#span-from-s')})`);
  // The markers on the whole file's time axis: the end dragged earlier, and
  // the fade-in handle dragged in from the start.
  const xOf = (frame) => box.x + (frame / 4000) * box.width;
  await page.mouse.move(xOf(to), box.y + box.height * 0.9);
  await page.mouse.down();
  await page.mouse.move(xOf(to - 600), box.y + box.height * 0.9, { steps: 4 });
  await page.mouse.up();
  await settled();
  const dragged = Number(await field('#span-to'));
  check(Math.abs(dragged - (to - 600)) < 30 && Number.isInteger((dragged - from) * 100 / 150 / 8),
    `the end marker drags, and snaps to whole bytes (${to} to ${dragged})`);
  const lanes = await page.$$eval('.legend input[type=checkbox]', (boxes) => boxes.filter((b) => b.checked).length);
  const handleY = box.y + 16 * box.height / (await page.$eval('#plot', (c) => c.height));
  await page.mouse.move(xOf(from) + 1, handleY);
  await page.mouse.down();
  await page.mouse.move(xOf(from + 200), handleY, { steps: 4 });
  await page.mouse.up();
  await settled();
  const fadeIn = Number(await field('#fade-in'));
  check(lanes === 4 && Math.abs(fadeIn - 200) < 30, `the fade-in handle on the source lane drags (${fadeIn} frames)`);
  await page.screenshot({ path: join(buildDir, `editor-${how}.png`) });

  // Undo and redo on this sample: its own history.
  await setField('#offset', '2');
  await settled();
  await page.focus('#set-title').catch(() => {});
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.down('Control');
  await page.keyboard.press('z');
  await page.keyboard.up('Control');
  await settled();
  const undone = await field('#offset');
  await page.keyboard.down('Control');
  await page.keyboard.press('y');
  await page.keyboard.up('Control');
  await settled();
  check(undone === '0' && (await field('#offset')) === '2' && Number(await field('#span-from')) === from,
    `Ctrl+Z undoes the offset and Ctrl+Y does it again (${undone}, then ${await field('#offset')})`);
  await setField('#offset', '0');
  await settled();

  // The tone: a loop, fades, the optimal encoder with its gain found, at
  // the chip's rate NTSC 12.
  await show('loop tone.wav');
  await page.select('#table-rate', 'ntsc:12');
  await setField('#loop', true);
  await setField('#fade-in', '300');
  await setField('#fade-out', '500');
  await setField('#encoder', 'optimal');
  await setField('#gain-auto', true);
  await settled();
  const loopMark = await page.evaluate(() => window.sonbitPage.result.finalIndex);
  check(loopMark === 32, `the looped tone ends on its start index, so the join has no step (${loopMark})`);

  // The pad: normalised, and a gain given to the checked rows.
  await show('pad.wav');
  await setField('#span-normalise', true);
  await setField('#gain', '-3');
  await settled();
  await page.$eval('#set-rows tr:nth-child(1) input[type=checkbox]', (box) => box.click());
  await page.click('#apply-checked');
  await page.waitForFunction(() => window.sonbitPage.samples[0].summary, { timeout: 30000 });
  await settled();
  const kick = await page.evaluate(() => window.sonbitPage.samples[0].values);
  check(kick.gain === '-3' && kick['span-normalise'] === true && Number(kick['span-from']) === from,
    'the checked row takes the settings on screen, and keeps its own span');

  // Export: a name that is no label is sonbit-pack's usage error, said on
  // the page, and nothing is downloaded; given a label, the set exports.
  await (await page.$('#file')).uploadFile(join(sources, '9 lives.wav'));
  await page.waitForFunction(() => window.sonbitPage.name === '9 lives.wav' && window.sonbitPage.result);
  await settled();
  await setField('#export-chip', true);
  await page.click('#export-set');
  await page.waitForFunction(() => window.sonbitPage.exported, { timeout: 60000 });
  const refused = await page.evaluate(() => window.sonbitPage.exported.status);
  const said = await page.$eval('#export-status', (e) => e.textContent);
  check(refused === 2 && said.includes('status 2') && said.includes('sonbit-pack: 9 lives.wav: its name is no label'),
    `a set that sonbit-pack refuses says why (${said.replace(/\n/g, ' / ')})`);
  await setField('#sample-label', 'nine_lives');
  await page.evaluate(() => { window.sonbitPage.exported = null; });
  await page.click('#export-set');
  await page.waitForFunction(() => window.sonbitPage.exported, { timeout: 60000 });
  const exported = await page.evaluate(() => ({ status: window.sonbitPage.exported.status,
    printed: window.sonbitPage.exported.printed, zip: Array.from(window.sonbitPage.exported.zip) }));
  check(exported.status === 0, `sonbit-pack in the page wrote the set (${exported.printed.join(' / ')})`);
  const entries = unzipSync(new Uint8Array(exported.zip));
  const listed = new TextDecoder().decode(entries['samples.list']);
  console.log(listed.trim());
  const rebuild = join(work, 'rebuild');
  execFileSync('cp', ['-r', sources, rebuild]);
  writeFileSync(join(rebuild, 'samples.list'), listed);
  const command = /^#\s+sonbit-pack (.*)$/m.exec(listed)[1].split(' ');
  if (existsSync(packPath)) {
    execFileSync(packPath, [...command, '--quiet'], { cwd: rebuild });
    const written = readdirSync(rebuild).filter((name) => !(name in files) && name !== 'samples.list').sort();
    const zipped = Object.keys(entries).filter((name) => name !== 'samples.list').sort();
    check(written.join(' ') === zipped.join(' '), `sonbit-pack writes the files the ZIP holds (${written.join(' ')})`);
    const differing = zipped.filter((name) => !Buffer.from(entries[name]).equals(readFileSync(join(rebuild, name))));
    check(differing.length === 0, `and every byte of them equal (${differing.join(' ') || 'all equal'})`);
  } else {
    check(false, `the native sonbit-pack is at ${packPath}`);
  }
  check(listed.includes(`kick.wav from=${from} to=${dragged} fade-in=${fadeIn} normalise=yes pitch=100 gain=-3`),
    'the kick\'s line has its span and the settings it was given');
  for (const key of ['"9 lives.wav" name=nine_lives', 'from=', 'to=', 'rate=ntsc:12', 'loop=yes', 'fade-in=300', 'fade-out=500', 'gain=auto',
    'normalise=yes', 'gain=-3', '"loop tone.wav"']) {
    check(listed.includes(key), `the list file carries ${key}`);
  }
  const manifest = JSON.parse(new TextDecoder().decode(entries['samples.json']));
  const tone = manifest.samples.find((sample) => sample.name === 'loop_tone');
  check(tone && tone.finalIndex === tone.startIndex && tone.paddedBytes % 16 === 1,
    `the manifest has the loop's join and the chip's length (${tone && tone.finalIndex}, ${tone && tone.paddedBytes})`);

  // Kept in the browser: the set, its settings and the sample on screen
  // come back with the page.
  // A change a moment before the reload is kept too.
  await setField('#sample-label', 'nine_lives_');
  await setField('#sample-label', 'nine_lives');
  await new Promise((resolve) => setTimeout(resolve, 300));
  const before = await page.evaluate(() => window.sonbitPage.samples.map((sample) => JSON.stringify(sample.values)));
  await page.reload();
  await ready();
  await settled();
  const after = await page.evaluate(() => window.sonbitPage.samples.map((sample) => JSON.stringify(sample.values)));
  check(after.length === 4 && after.join('\n') === before.join('\n') &&
    (await page.evaluate(() => window.sonbitPage.name)) === '9 lives.wav',
    `after a reload the set is there again, with its settings (${after.length} samples)`);
  if (after.join('\n') !== before.join('\n')) console.log(`before:\n${before.join('\n')}\nafter:\n${after.join('\n')}`);

  // A project file: saved, the set cleared, opened again.
  const project = await page.evaluate(async () => Array.from(await window.sonbitPage.projectBytes()));
  const projectPath = join(work, 'drums.zip');
  writeFileSync(projectPath, Buffer.from(project));
  await page.click('#clear-set');
  await settled();
  check((await names()).length === 0, 'cleared, the set is empty');
  await (await page.$('#file')).uploadFile(projectPath);
  await page.waitForFunction(() => window.sonbitPage.samples.length === 4, { timeout: 30000 });
  await settled();
  const reopened = await page.evaluate(() => window.sonbitPage.samples.map((sample) => JSON.stringify(sample.values)));
  check(reopened.join('\n') === before.join('\n'), 'the project file opens the same set with the same settings');

  // A project made elsewhere, with names that are no file's and settings
  // of the wrong kind: its one good sample opens, the rest are named.
  const hostile = join(work, 'hostile.zip');
  writeFileSync(hostile, zipSync({
    'sonbit-project.json': strToU8(JSON.stringify({ format: 'sonbit-project', version: 1, current: 5, samples: [
      { name: '../evil.wav', settings: {} }, { name: 'sub/x.wav' }, { name: 'missing.wav' },
      { name: 'odd.wav', settings: { pitch: { not: 'a number' }, gain: [1, 2], loop: 'yes' } },
      { name: 'sly.wav', settings: { pitch: '150 name=zz', offset: '0\nw0.wav name=dup', 'sample-label': 'x y' } },
      { name: 'q"u.wav' }, { name: 'samples.list' }] })),
    '../evil.wav': files['kick.wav'], 'sub/x.wav': files['kick.wav'], 'odd.wav': files['kick.wav'],
    'sly.wav': files['kick.wav'], 'q"u.wav': files['kick.wav'], 'samples.list': files['kick.wav'],
    // An entry the project never names is never inflated: 64 MiB of zeros.
    'unnamed.bin': new Uint8Array(64 * 1024 * 1024),
  }));
  await (await page.$('#file')).uploadFile(hostile);
  await page.waitForFunction(() => window.sonbitPage.samples.some((sample) => sample.name === 'odd.wav'), { timeout: 30000 });
  await settled();
  const note = await page.$eval('#set-note', (e) => e.textContent);
  check(!(await names()).some((name) => name.includes('/')) && note.includes('"../evil.wav"') &&
    note.includes('"sub/x.wav"') && note.includes('missing.wav'), `a project's bad names are refused, and said (${note})`);
  // Settings that would write list lines of their own are left out, and
  // said; names the list cannot hold, or the export's own, are refused.
  const sly = await page.evaluate(() => window.sonbitPage.samples.find((sample) => sample.name === 'sly.wav')?.values);
  check(sly && sly.pitch !== '150 name=zz' && !String(sly.offset).includes('dup') && sly['sample-label'] !== 'x y' &&
    note.includes('sly.wav: the setting pitch') && note.includes('sly.wav: the setting offset'),
  `a project's settings are checked before any list line is made of them (${JSON.stringify(sly)})`);
  check(!(await names()).includes('q"u.wav') && !(await names()).includes('samples.list') &&
    note.includes('q"u.wav has a quote') && note.includes('samples.list has the name of a file the export writes'),
  'a name the list file cannot hold, or the export\'s own, is refused at open');
  // A project whose record is no JSON says so.
  const broken = join(work, 'broken.zip');
  writeFileSync(broken, zipSync({ 'sonbit-project.json': strToU8('{"format": "sonbit-project", '), 'a.wav': files['kick.wav'] }));
  await (await page.$('#file')).uploadFile(broken);
  await page.waitForFunction(() => document.querySelector('#set-note').textContent.includes('broken.zip'), { timeout: 30000 });
  const brokenNote = await page.$eval('#set-note', (e) => e.textContent);
  check(brokenNote.includes('broken.zip is not a sonbit project (its sonbit-project.json is no JSON'),
    `a malformed record is said as such (${brokenNote})`);

  // What is heard is what is exported: rates given to other rows go as
  // rates (each row its own PITCH), a PITCH as a PITCH, a row prepared as
  // the mix of its channels exports the mix, and a row the page refused is
  // left out and named. Every stream is sonbit-pack's on the exported list
  // and the row's own download, whatever was clicked before.
  // A stereo 32-bit float file, which the tool refuses (sonbit-pack and
  // the page's prepared copy read it).
  const stereoFloat = (() => {
    const frames = 3000;
    const data = Buffer.alloc(frames * 8);
    for (let i = 0; i < frames; ++i) {
      data.writeFloatLE(0.4 * Math.sin(i / 7), i * 8);
      data.writeFloatLE(-0.3 * Math.sin(i / 11), i * 8 + 4);
    }
    const header = Buffer.alloc(44);
    header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVEfmt ', 8);
    header.writeUInt32LE(16, 16); header.writeUInt16LE(3, 20); header.writeUInt16LE(2, 22);
    header.writeUInt32LE(48000, 24); header.writeUInt32LE(48000 * 8, 28); header.writeUInt16LE(8, 32);
    header.writeUInt16LE(32, 34); header.write('data', 36); header.writeUInt32LE(data.length, 40);
    return Buffer.concat([header, data]);
  })();
  writeFileSync(join(sources, 'wide.wav'), stereoFloat);
  const exportNow = async () => {
    await page.evaluate(() => { window.sonbitPage.exported = null; });
    await page.click('#export-set');
    await page.waitForFunction(() => window.sonbitPage.exported, { timeout: 60000 });
    const made = await page.evaluate(() => ({ status: window.sonbitPage.exported.status,
      printed: window.sonbitPage.exported.printed, zip: Array.from(window.sonbitPage.exported.zip),
      left: window.sonbitPage.exported.left }));
    return { ...made, entries: made.zip.length ? unzipSync(new Uint8Array(made.zip)) : {} };
  };
  // The native sonbit-pack on the exported list: the same files, byte for byte.
  const rebuilt = (entries, what) => {
    const listedText = new TextDecoder().decode(entries['samples.list']);
    const folder = mkdtempSync(join(work, 'again-'));
    for (const name of readdirSync(sources)) writeFileSync(join(folder, name), readFileSync(join(sources, name)));
    writeFileSync(join(folder, 'samples.list'), listedText);
    const args = /^#\s+sonbit-pack (.*)$/m.exec(listedText)[1].split(' ');
    execFileSync(packPath, [...args, '--quiet'], { cwd: folder });
    const zippedNames = Object.keys(entries).filter((name) => name !== 'samples.list');
    const off = zippedNames.filter((name) => !Buffer.from(entries[name]).equals(readFileSync(join(folder, name))));
    check(off.length === 0, `${what}: sonbit-pack on the exported list writes the ZIP's bytes (${off.join(' ') || 'all equal'})`);
    return listedText;
  };
  // Each row's own stream, shown and downloaded, against the ZIP's.
  const ownStreams = async (entries, what) => {
    for (const [name, label] of [['kick.wav', 'kick'], ['loop tone.wav', 'loop_tone'], ['pad.wav', 'pad']]) {
      await show(name);
      const own = Buffer.from(await page.evaluate(async () => Array.from(await window.sonbitPage.streamBytes())));
      check(entries[`${label}.pcm`] && own.equals(Buffer.from(entries[`${label}.pcm`])),
        `${what}: ${name}'s own stream is the exported one`);
    }
  };
  await page.click('#clear-set');
  await settled();
  await setField('#export-chip', false);
  await setField('#export-registers', false);
  await (await page.$('#file')).uploadFile(...['kick.wav', 'loop tone.wav', 'pad.wav'].map((name) => join(sources, name)));
  await page.waitForFunction(() => window.sonbitPage.samples.length === 3, { timeout: 30000 });
  await settled();
  for (const [how, give] of [
    ['a wanted rate', async () => { await setField('#playback', '4000'); }],
    ['a chip rate', async () => { await page.select('#table-rate', 'ntsc:3'); }],
    ['a PITCH', async () => { await setField('#pitch', '150'); }],
  ]) {
    await show('loop tone.wav');
    await give();
    await settled();
    await setField('#check-all', true);
    await page.click('#apply-checked');
    await page.waitForFunction(() => window.sonbitPage.samples.every((sample, i) => sample.summary ||
      i === window.sonbitPage.current), { timeout: 30000 });
    await settled();
    const made = await exportNow();
    check(made.status === 0, `${how}: the set exports (${made.printed.join(' / ')})`);
    const listedText = rebuilt(made.entries, how);
    const key = how === 'a wanted rate' ? 'rate=4000' : how === 'a chip rate' ? 'rate=ntsc:3' : 'pitch=150';
    const lines = listedText.split('\n').filter((line) => line && !line.startsWith('#'));
    check(lines.length === 3 && lines.every((line) => line.includes(key)), `${how}: every row's line has ${key}`);
    await ownStreams(made.entries, how);
    // The table's rates follow each row's own PITCH, without opening it.
    if (how === 'a wanted rate') {
      const rates = await page.evaluate(() => window.sonbitPage.samples.map((sample) => sample.summary?.outputRate));
      check(rates.filter(Boolean).every((rate) => Math.abs(rate - 4000) < 40), `${how}: the rows' rates are the wanted one (${rates})`);
    }
    await setField('#playback', '');
    await page.select('#table-rate', '');
  }
  // A float stereo file the tool refuses: left out of the export, and
  // named; prepared as the mix of its channels, exported as the mix.
  // (At sonbit's own settings, which the new row takes from the screen: a
  // gain, or normalising, would have it read through a copy of its own.)
  await setField('#gain', '0');
  await setField('#encoder', 'greedy');
  await setField('#gain-auto', false);
  await setField('#span-normalise', false);
  await settled();
  // The PITCH and OFFSET fields take the command line's notation: every
  // text gives sonbit's lines and bytes, a window wider than the file and a
  // PITCH that wraps below zero included.
  const sonbitPath = join(dirname(packPath), 'sonbit');
  await show('pad.wav');
  for (const [pitchText, offsetText] of [['xFFFFFF9C', '0'], ['x7fffffff', '0'], ['x96', '0'], ['0x96', '0'],
    ['-5', '0'], ['150abc', '0'], ['1', '0'], ['150', '-x12C'], ['150', 'x7fffffff']]) {
    await setField('#pitch', pitchText);
    await setField('#offset', offsetText);
    await settled();
    const shown = await page.evaluate(async () => ({ lines: document.getElementById('lines').textContent,
      stream: Array.from(await window.sonbitPage.streamBytes()) }));
    const out = join(work, 'cli.pcm');
    const printed = execFileSync(sonbitPath, [join(sources, 'pad.wav'), pitchText, offsetText, out]).toString();
    check(shown.lines.trim() === printed.trim() && Buffer.from(shown.stream).equals(readFileSync(out)),
      `PITCH ${pitchText} OFFSET ${offsetText}: the page's lines and bytes are sonbit's (${shown.lines.trim().split('\n').pop()}, ${shown.stream.length} bytes)`);
  }
  // A PITCH in the command line's other notation goes into the list as the
  // number it is, which pitch= takes.
  await setField('#pitch', 'x96');
  await setField('#offset', '0');
  await settled();
  const hexMade = await exportNow();
  const hexList = rebuilt(hexMade.entries, 'PITCH x96');
  check(/^pad\.wav .*pitch=150/m.test(hexList), 'PITCH x96 is pitch=150 in its line');
  await setField('#pitch', '100');
  await settled();
  // Heard on the chip's curve, centred: the list line says so, the stream
  // is sonbit-pack's, and the preview the page plays and downloads is
  // sonbit-preview --output chip's of it.
  {
    await setField('#encoder', 'optimal');
    await setField('#output', 'chip');
    await setField('#centre', true);
    await settled();
    const chipMade = await exportNow();
    const chipList = rebuilt(chipMade.entries, "the chip's curve");
    const heard = await page.evaluate(async () => ({ stream: Array.from(await window.sonbitPage.streamBytes()),
      preview: Array.from(await window.sonbitPage.tool.preview()), rate: window.sonbitPage.result.previewRate }));
    const pcm = join(work, 'pad-chip.pcm'), previewed = join(work, 'pad-chip.wav');
    writeFileSync(pcm, chipMade.entries['pad.pcm']);
    execFileSync(join(dirname(packPath), 'sonbit-preview'), ['--output', 'chip', pcm, String(heard.rate), previewed]);
    check(/^pad\.wav .*output=chip centre=yes/m.test(chipList) &&
      Buffer.from(heard.stream).equals(Buffer.from(chipMade.entries['pad.pcm'])) &&
      Buffer.from(heard.preview).equals(readFileSync(previewed)),
    `heard on the chip's curve, the page's stream is sonbit-pack's and its preview sonbit-preview --output chip's (${heard.stream.length} bytes at ${heard.rate} Hz)`);
    await setField('#output', 'linear');
    await setField('#centre', false);
    await setField('#encoder', 'greedy');
    await settled();
  }
  // Exactly a chip's rate: the row's line says exact-rate=yes, the stream
  // on screen is sonbit-pack's for it, the output rate is the chip's to a
  // tenth of a cent, and the detune the whole PITCH had is gone.
  {
    await setField('#encoder', 'optimal');
    await setField('#table-rate', 'ntsc:15');
    await settled();
    const nearest = await page.$eval('#detune', (e) => e.textContent);
    const offered = await page.$eval('#exact-rate', (e) => !e.disabled);
    await setField('#exact-rate', true);
    await settled();
    const exactMade = await exportNow();
    const exactList = rebuilt(exactMade.entries, "exactly a chip's rate");
    const shown = await page.evaluate(async () => ({ stream: Array.from(await window.sonbitPage.streamBytes()),
      rate: window.sonbitPage.result.outputRate, detune: document.getElementById('detune').textContent }));
    const cents = 1200 * Math.log2(shown.rate / (1789773 / 54));
    check(offered && /cents from/.test(nearest) && /exactly/.test(shown.detune) && Math.abs(cents) < 0.1 &&
      /^pad\.wav .*rate=ntsc:15 .*exact-rate=yes/m.test(exactList) &&
      Buffer.from(shown.stream).equals(Buffer.from(exactMade.entries['pad.pcm'])),
    `exactly NTSC 15: the page's stream is sonbit-pack's, ${cents.toFixed(4)} cents from the rate (the nearest PITCH: ${nearest})`);
    await setField('#exact-rate', false);
    await setField('#playback', '');
    await page.select('#table-rate', '');
    await setField('#pitch', '100');
    await setField('#encoder', 'greedy');
    await settled();
    check(await page.$eval('#exact-rate', (e) => e.disabled), 'without a rate wanted, exactly that rate is no choice');
  }
  // The chip's length limit before the export: with its registers asked
  // for, a row over 4081 bytes is marked in the set until at most 4081
  // bytes a part are given, which the export's command then carries.
  writeFileSync(join(sources, 'lengthy.wav'), wav(8000, 16, [Array.from({ length: 40000 }, (_, i) => Math.round(9000 * Math.sin(i / 5)))]));
  await (await page.$('#file')).uploadFile(join(sources, 'lengthy.wav'));
  await page.waitForFunction(() => window.sonbitPage.name === 'lengthy.wav' && window.sonbitPage.result, { timeout: 30000 });
  await settled();
  const longState = () => page.evaluate(() => {
    const index = window.sonbitPage.samples.findIndex((sample) => sample.name === 'lengthy.wav');
    return document.querySelector(`#set-rows tr:nth-child(${index + 1})`).cells[5].textContent;
  });
  const plainState = await longState();
  await setField('#export-registers', true);
  const marked = await longState();
  await setField('#export-max-bytes', '4081');
  const split = await longState();
  check(plainState === 'ok' && marked.includes('over the 4081 the length register reaches') && split === 'ok',
    `a row over 4081 bytes is marked while the registers are asked for, until --max-bytes 4081 (${plainState} / ${marked} / ${split})`);
  await setField('#export-registers', false);
  await setField('#export-max-bytes', '');
  await settled();
  // The set laid out before it is exported: what each bank holds, as the
  // native sonbit-pack -v prints it for the exported list; a set that does
  // not fit says what; a field no option takes is refused on the page.
  {
    const layOut = async () => {
      await page.evaluate(() => { window.sonbitPage.laidOut = null; });
      await page.evaluate(() => document.getElementById('export-layout').click());
      await page.waitForFunction(() => window.sonbitPage.laidOut, { timeout: 60000 });
      return page.evaluate(() => window.sonbitPage.laidOut);
    };
    await setField('#export-chip', true);
    await setField('#export-max-bytes', '4081');
    await setField('#export-bank-size', '4096');
    await setField('#export-reserve-end', '6');
    const laid = await layOut();
    const banked = await exportNow();
    const listed = new TextDecoder().decode(banked.entries['samples.list']);
    const folder = mkdtempSync(join(work, 'banks-'));
    for (const name of readdirSync(sources)) writeFileSync(join(folder, name), readFileSync(join(sources, name)));
    writeFileSync(join(folder, 'samples.list'), listed);
    const args = /^#\s+sonbit-pack (.*)$/m.exec(listed)[1].split(' ');
    const native = execFileSync(packPath, [...args, '--verbose'], { cwd: folder }).toString().split('\n')
      .filter((line) => /^bank [0-9]+ /.test(line));
    check(laid.status === 0 && native.length > 1 && laid.lines.join('\n') === native.join('\n') &&
      (await page.$eval('#export-layout-status', (e) => e.textContent)).includes(native[0]) &&
      args.join(' ').includes('--bank-size 4096 --reserve-end 6'),
    `the page lays the set out in banks as sonbit-pack -v does (${laid.status}: ${laid.printed.join(' / ')})`);
    await setField('#export-bank-size', '1024');
    await setField('#export-banks', '1');
    const full = await layOut();
    check(full.status !== 0 && full.lines.some((line) => line.includes('does not fit')),
      `a set over its banks says what does not fit (${full.said.replace(/\n/g, ' / ')})`);
    await setField('#export-base', 'C000 --json x');
    const wrong = await layOut();
    check(wrong.status === 2 && wrong.said.includes("--base takes an address: $C000, 0xC000 or 49152, not 'C000 --json x'"),
      `a field no option takes is refused on the page (${wrong.said})`);
    for (const id of ['#export-base', '#export-bank-size', '#export-banks', '#export-reserve-end', '#export-max-bytes'])
      await setField(id, '');
    await setField('#export-chip', false);
  }

  await (await page.$('#file')).uploadFile(join(sources, 'wide.wav'));
  await page.waitForFunction(() => window.sonbitPage.name === 'wide.wav' && window.sonbitPage.result, { timeout: 30000 });
  await settled();
  let made = await exportNow();
  check(made.status === 0 && !made.entries['wide.pcm'] && made.left.some((line) => line.startsWith('wide.wav')) &&
    (await page.$eval('#export-status', (e) => e.textContent)).includes('Left out, as the page refused them: wide.wav'),
  `a row the page refused is left out of the export and named (${made.left}; ${made.status}; ${made.printed.join(' / ')})`);
  await page.select('#channel', '-1');
  await page.click('#make-copy');
  await page.waitForFunction(() => window.sonbitPage.prepared && window.sonbitPage.result?.converted, { timeout: 30000 });
  await settled();
  made = await exportNow();
  const mixText = rebuilt(made.entries, 'the mix');
  check(/^wide\.wav .*channel=mix/m.test(mixText), 'the prepared mix is channel=mix in its line');
  const mixed = Buffer.from(await page.evaluate(async () => Array.from(await window.sonbitPage.streamBytes())));
  check(made.entries['wide.pcm'] && mixed.equals(Buffer.from(made.entries['wide.pcm'])), 'the mix exported is the mix heard');
  // Kept across a reload: the row is prepared again and converts.
  await new Promise((resolve) => setTimeout(resolve, 300));
  await page.reload();
  await ready();
  await settled();
  await show('wide.wav');
  const again = Buffer.from(await page.evaluate(async () => Array.from(await window.sonbitPage.streamBytes())));
  check(again.equals(mixed), 'after a reload the prepared row converts to the same mix');
  // A span of the prepared row is the mix's span, on the page as in the
  // export, and stays so when the row is shown again; cleared, the whole
  // mix again.
  await setField('#span-from', '200');
  await setField('#span-to', '2600');
  await page.waitForFunction(() => window.sonbitPage.spanned && window.sonbitPage.result?.converted, { timeout: 30000 });
  await settled();
  const spanMade = await exportNow();
  const spanList = rebuilt(spanMade.entries, 'the mix spanned');
  const spanMix = Buffer.from(await page.evaluate(async () => Array.from(await window.sonbitPage.streamBytes())));
  await show('kick.wav');
  await show('wide.wav');
  const spanAgain = Buffer.from(await page.evaluate(async () => Array.from(await window.sonbitPage.streamBytes())));
  await setField('#span-from', '');
  await setField('#span-to', '');
  await page.waitForFunction(() => !window.sonbitPage.spanned && window.sonbitPage.result?.converted, { timeout: 30000 });
  await settled();
  const unspanned = Buffer.from(await page.evaluate(async () => Array.from(await window.sonbitPage.streamBytes())));
  check(/^wide\.wav .*from=200 to=2600.*channel=mix/m.test(spanList) && spanMade.entries['wide.pcm'] &&
    spanMix.equals(Buffer.from(spanMade.entries['wide.pcm'])) && spanAgain.equals(spanMix) && unspanned.equals(mixed),
  `a span of the prepared mix is shown, exported and shown again as the mix's span (${spanMix.length} bytes; whole ${unspanned.length})`);

  // A file's smpl loop: its start and end marked on the plot, in its
  // frames (a chunk after the data, frames 1000 up to 3000 as its last
  // frame 2999).
  {
    const tone = wav(8000, 16, [Array.from({ length: 4000 }, (_, i) => Math.round(12000 * Math.sin(i / 7)))]);
    const chunk = Buffer.alloc(8 + 36 + 24);
    chunk.write('smpl', 0);
    chunk.writeUInt32LE(36 + 24, 4);
    chunk.writeUInt32LE(1, 8 + 28);
    chunk.writeUInt32LE(1000, 8 + 36 + 8);
    chunk.writeUInt32LE(2999, 8 + 36 + 12);
    const sampled = Buffer.concat([tone, chunk]);
    sampled.writeUInt32LE(sampled.length - 8, 4);
    writeFileSync(join(sources, 'sampled.wav'), sampled);
    // Opened with a refused file before it and another after: the first
    // that converts as it is is shown, not the last nor the refused one.
    await (await page.$('#file')).uploadFile(...['wide.wav', 'sampled.wav', 'kick.wav'].map((n) => join(sources, n)));
    await page.waitForFunction(() => window.sonbitPage.name === 'sampled.wav' && window.sonbitPage.result,
      { timeout: 30000 });
    await settled();
    const smpl = await page.evaluate(() => ({ loop: window.sonbitPage.smpl, marks: window.sonbitPage.smplMarks,
      width: document.querySelector('#plot').clientWidth }));
    const at = (frame) => frame / 4000 * smpl.width;
    check(smpl.loop && smpl.loop.start === 1000 && smpl.loop.end === 3000 && smpl.marks.length === 2 &&
      Math.abs(smpl.marks[0].x - at(1000)) < 2 && Math.abs(smpl.marks[1].x - at(3000)) < 2,
      `the file's smpl loop is marked on the plot (${JSON.stringify(smpl)})`);
    await show('kick.wav');
    check((await page.evaluate(() => window.sonbitPage.smplMarks.length)) === 0, 'a file without one has no marks');
    // Split at it, as sonbit-pack's smpl-loop=split splits it: the intro
    // and the loop each shown, played and downloaded as the stream the
    // export writes for it, at a gain the search finds, the loop from
    // where the intro ends; the set's row shows both parts.
    await show('sampled.wav');
    check(await page.$eval('#smpl-split', (e) => !e.disabled), 'a file with a smpl loop may be split there');
    await setField('#gain-auto', true);
    await setField('#smpl-split', true);
    await settled();
    const piece = async (which) => {
      await page.evaluate((w) => {
        const radio = document.querySelector(`input[name=split-piece][value=${w}]`);
        radio.checked = true;
        radio.dispatchEvent(new Event('input'));
      }, which);
      await settled();
      return page.evaluate(async () => ({ which: window.sonbitPage.piece?.which,
        stream: Array.from(await window.sonbitPage.streamBytes()), line: document.getElementById('list-line').textContent,
        row: [...document.querySelectorAll('#set-rows tr')].find((tr) => tr.cells[1].textContent === 'sampled.wav')
          .cells[2].textContent }));
    };
    const intro = await piece('intro');
    const looped = await piece('loop');
    const split = await exportNow();
    rebuilt(split.entries, 'the split');
    check(intro.which === 'intro' && looped.which === 'loop' && /smpl-loop=split/.test(intro.line) &&
      split.entries['sampled_intro.pcm'] && Buffer.from(intro.stream).equals(Buffer.from(split.entries['sampled_intro.pcm'])) &&
      split.entries['sampled_loop.pcm'] && Buffer.from(looped.stream).equals(Buffer.from(split.entries['sampled_loop.pcm'])) &&
      looped.row === `${intro.stream.length} + ${looped.stream.length}`,
    `a row split at its smpl loop shows and exports its intro and its loop (${intro.stream.length} + ${looped.stream.length} bytes; row ${looped.row}; ${Object.keys(split.entries).join(' ')})`);
    // Kept with the row: shown again, it is split again; unsplit, whole.
    await show('kick.wav');
    await show('sampled.wav');
    const again = await page.evaluate(() => ({ split: document.getElementById('smpl-split').checked,
      which: window.sonbitPage.piece?.which }));
    await setField('#smpl-split', false);
    await settled();
    const whole = await page.evaluate(() => ({ piece: window.sonbitPage.piece, spanned: window.sonbitPage.spanned,
      line: document.getElementById('list-line').textContent }));
    check(again.split && again.which === 'loop' && whole.piece === null && whole.spanned === null &&
      !/smpl-loop/.test(whole.line), `the split is the row's, kept and undone (${JSON.stringify(again)}, ${whole.line})`);
    await setField('#gain-auto', false);
    await settled();
    // A loop shorter than a byte splits into nothing the chip plays: the
    // row says so, as sonbit-pack does, and the export leaves it out.
    chunk.writeUInt32LE(1003, 8 + 36 + 12);
    const tinyLoop = Buffer.concat([tone, chunk]);
    tinyLoop.writeUInt32LE(tinyLoop.length - 8, 4);
    writeFileSync(join(sources, 'tiny loop.wav'), tinyLoop);
    await (await page.$('#file')).uploadFile(join(sources, 'tiny loop.wav'));
    await page.waitForFunction(() => window.sonbitPage.name === 'tiny loop.wav' && window.sonbitPage.result,
      { timeout: 30000 });
    await settled();
    await setField('#smpl-split', true);
    await settled();
    const tinyState = await page.evaluate(() => [...document.querySelectorAll('#set-rows tr')]
      .find((tr) => tr.cells[1].textContent === 'tiny loop.wav').cells[5].textContent);
    const tinyMade = await exportNow();
    check(tinyState.includes('shorter than one byte at PITCH 100') && !tinyMade.entries['tiny_loop_loop.pcm'] &&
      tinyMade.left.some((line) => line.startsWith('tiny loop.wav')),
    `a loop shorter than a byte is said on its row and left out of the export (${tinyState})`);
    await page.evaluate(() => {
      const index = window.sonbitPage.samples.findIndex((sample) => sample.name === 'tiny loop.wav');
      document.querySelectorAll('#set-rows tr')[index].querySelector('button.remove').click();
    });
    await settled();
  }

  // The layout at every width from 640 to 2560 px, at pixel ratios 1 and
  // 2: no control lies under another (its centre is itself), and the plot
  // is drawn at its box's size in device pixels.
  for (const deviceScaleFactor of [1, 2]) {
    for (const width of [640, 800, 1024, 1280, 1920, 2560]) {
      await page.setViewport({ width, height: 900, deviceScaleFactor });
      await settled();
      const found = await page.evaluate(async () => {
        await window.sonbitPage.idle();
        const covered = [];
        const controls = [...document.querySelectorAll('button, input, select, canvas, summary')]
          .filter((e) => e.type !== 'hidden' && !e.closest('[hidden]') && e.getClientRects().length &&
            getComputedStyle(e).visibility !== 'hidden' && !e.classList.contains('visually-hidden'));
        for (const e of controls) {
          e.scrollIntoView({ block: 'center', inline: 'center' });
          const r = e.getBoundingClientRect();
          if (r.width < 1 || r.height < 1) continue;
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          const label = hit && hit.closest('label');
          if (!(hit === e || e.contains(hit) || (label && (label.control === e || label.contains(e)))))
            covered.push(`${e.id || e.className || e.tagName} under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`);
        }
        const canvas = document.getElementById('plot');
        const ratio = window.devicePixelRatio;
        return { covered, sharp: canvas.width === Math.round(canvas.clientWidth * ratio) &&
          canvas.height === Math.round(canvas.clientHeight * ratio), size: [canvas.width, canvas.clientWidth, ratio] };
      });
      check(found.covered.length === 0, `${width} px at ratio ${deviceScaleFactor}: no control under another (${found.covered.slice(0, 4).join('; ')})`);
      check(found.sharp, `${width} px at ratio ${deviceScaleFactor}: the plot is drawn at its box's size (${found.size})`);
      if (deviceScaleFactor === 1 && (width === 800 || width === 1920)) {
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: join(buildDir, `page-${width}-${how}.png`), fullPage: true });
      }
    }
  }
  await page.setViewport({ width: 1280, height: 1000, deviceScaleFactor: 1 });
  await settled();

  // A browser that keeps nothing (its storage off): the page still works,
  // and says the set is not kept.
  const bare = await browser.newPage();
  bare.on('pageerror', (error) => failures.push('page error: ' + error.message));
  await bare.evaluateOnNewDocument(() => { Object.defineProperty(window, 'indexedDB', { value: undefined }); });
  await bare.goto(url);
  await bare.waitForSelector('body[data-ready=yes]', { timeout: 30000 });
  await (await bare.$('#file')).uploadFile(join(sources, 'kick.wav'));
  await bare.waitForFunction(() => window.sonbitPage.result, { timeout: 30000 });
  await bare.evaluate(() => window.sonbitPage.idle());
  const bareNote = await bare.$eval('#set-note', (e) => e.textContent);
  check((await bare.$eval('#lines', (e) => e.textContent)).includes('FINISH') && bareNote.includes('does not keep the set'),
    `without storage the page converts and says the set is not kept (${bareNote})`);
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
if (failures.length) {
  console.log(`${failures.length} failed:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log('all checks passed');
