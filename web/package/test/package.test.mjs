// The npm package as a user gets it: the packed tarball installed into a
// fresh folder, then every committed stream and preview made through it.
//   SONBIT_TARBALL=.../sonbit-1.2.0.tgz SONBIT_SOURCE=... node --test package.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';

const source = process.env.SONBIT_SOURCE;
let folder;
let sonbit;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'sonbit-npm-'));
  writeFileSync(join(folder, 'package.json'), JSON.stringify({ name: 'consumer', private: true }));
  execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--silent', process.env.SONBIT_TARBALL],
    { cwd: folder, stdio: 'inherit' });
  sonbit = await import(pathToFileURL(join(folder, 'node_modules', 'sonbit', 'sonbit.js')).href);
});

after(() => rmSync(folder, { recursive: true, force: true }));

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function canonical(channels, bits, samples, rate = 22050) {
  const block = (channels * bits) / 8;
  const out = Buffer.alloc(44 + samples.length);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + samples.length, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(channels, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * block, 28);
  out.writeUInt16LE(block, 32);
  out.writeUInt16LE(bits, 34);
  out.write('data', 36);
  out.writeUInt32LE(samples.length, 40);
  Buffer.from(samples).copy(out, 44);
  return new Uint8Array(out);
}

// The digest list's generated files: a triangle with a little noise.
function generated(channels, bits) {
  const samples = [];
  let noise = 12345;
  for (let frame = 0; frame < 1500; ++frame) {
    for (let channel = 0; channel < channels; ++channel) {
      const phase = (frame + 37 * channel) % 400;
      const triangle = (phase < 200 ? phase : 400 - phase) * 300 - 30000;
      noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
      const word = (triangle + (noise >>> 24) * 8 - 1024) & 0xffff;
      if (bits === 8) {
        samples.push((word >> 8) ^ 0x80);
        continue;
      }
      if (bits === 24) samples.push((noise >>> 16) & 0xff);
      samples.push(word & 0xff, word >> 8);
    }
  }
  return canonical(channels, bits, samples);
}

test('importing the package leaves Node\'s handling of the user\'s own errors alone', () => {
  const entry = pathToFileURL(join(folder, 'node_modules', 'sonbit', 'sonbit.js')).href;
  for (const [what, code] of [['a thrown error', 'throw new Error("mine")'],
    ['a rejected promise', 'Promise.reject(new Error("mine"))']]) {
    let status = 0;
    let said = '';
    try {
      execFileSync(process.execPath, ['--input-type=module', '-e', `await import(${JSON.stringify(entry)}); ${code};`],
        { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (error) {
      status = error.status;
      said = error.stderr.toString();
    }
    assert.equal(status, 1, what);
    assert.match(said, /Error: mine/, what);
    assert.ok(said.length < 2000, `${what}: ${said.length} characters on stderr`);
  }
});

test('every committed stream and preview', () => {
  const files = { 'example.wav': new Uint8Array(readFileSync(join(source, 'examples', 'example.wav'))) };
  for (const [channels, layout] of [[1, 'mono'], [2, 'stereo']]) {
    for (const bits of [8, 16, 24]) files[`${layout}${bits}.wav`] = generated(channels, bits);
  }
  let checked = 0;
  for (const line of readFileSync(join(source, 'tests', 'digests.txt'), 'utf8').split('\n')) {
    if (line.startsWith('#') || line.trim() === '') continue;
    const [digest, run] = line.split('  ');
    const [input, pitch, offset, , rate] = run.split(' ');
    const stream = sonbit.convert(files[input], pitch, offset);
    assert.deepEqual(stream, sonbit.convert(files[input], Number(pitch), Number(offset)), run);
    const made = rate === undefined ? stream : sonbit.previewWav(stream, Number(rate));
    assert.equal(sha256(made), digest, run);
    // A View converts to the same bytes, at its second setting too.
    const view = new sonbit.View(files[input]);
    assert.equal(view.convert(pitch === '100' ? 50 : 100, 0).converted, true);
    const result = view.convert(pitch, offset);
    assert.equal(result.lines, 'Read...\nConvert...\nFINISH\n', run);
    assert.deepEqual(view.stream(), stream, run);
    assert.equal(result.samples, 8 * stream.length);
    if (rate !== undefined && Number(rate) === result.previewRate) assert.equal(sha256(view.previewWav()), digest, run);
    view.free();
    ++checked;
  }
  assert.ok(checked > 0);
});

test('the example of docs/library.md', () => {
  // The JavaScript example of docs/library.md, as the page shows it, beside the
  // installed package: its stream and preview are the committed ones.
  const readme = readFileSync(join(source, 'docs', 'library.md'), 'utf8');
  const start = readme.indexOf('```js\n') + '```js\n'.length;
  writeFileSync(join(folder, 'example.mjs'), readme.slice(start, readme.indexOf('\n```', start)) + '\n');
  writeFileSync(join(folder, 'example.wav'), readFileSync(join(source, 'examples', 'example.wav')));
  const printed = execFileSync(process.execPath, ['example.mjs'], { cwd: folder, encoding: 'utf8' });
  const digests = new Map();
  for (const line of readFileSync(join(source, 'tests', 'digests.txt'), 'utf8').split('\n')) {
    const gap = line.indexOf('  ');
    if (!line.startsWith('#') && gap > 0) digests.set(line.slice(gap + 2), line.slice(0, gap));
  }
  assert.equal(sha256(readFileSync(join(folder, 'example.pcm'))), digests.get('example.wav 150 -3'));
  assert.equal(sha256(readFileSync(join(folder, 'example-preview.wav'))), digests.get('example.wav 150 -3 preview 14700'));
  assert.match(printed, /^true 29400\nRead...\nConvert...\nFINISH\n 1280 true\nFILE READ ERROR! file of 10 bytes/);
});

test('every committed encoded stream and its measure', () => {
  const files = { 'example.wav': new Uint8Array(readFileSync(join(source, 'examples', 'example.wav'))) };
  for (const [channels, layout] of [[1, 'mono'], [2, 'stereo']]) {
    for (const bits of [8, 16, 24]) files[`${layout}${bits}.wav`] = generated(channels, bits);
  }
  let checked = 0;
  for (const line of readFileSync(join(source, 'tests', 'encoded-digests.txt'), 'utf8').split('\n')) {
    if (line.startsWith('#') || line.trim() === '') continue;
    const [digest, run] = line.split('  ');
    const [what, figures] = run.split(' = ');
    const [input, pitch, offset, ...words] = what.split(' ');
    const keys = Object.fromEntries(words.map((word) => word.split('=')));
    const made = sonbit.encode(files[input], {
      pitch, offset, encoder: keys.encoder,
      gain: keys.gain === undefined ? 0 : keys.gain === 'auto' ? 'auto' : Number(keys.gain),
      lowpass: keys.lowpass === undefined ? null : Number(keys.lowpass),
      startIndex: keys['start-index'] === undefined ? 32 : Number(keys['start-index']),
      endIndex: keys['end-index'] === undefined ? null : Number(keys['end-index']),
      loop: keys.loop === 'yes', trim: keys.trim === 'yes',
      output: keys.output ?? 'linear', centre: keys.centre === 'yes',
      rateHz: keys['exact-rate'] === 'yes' ? Number(keys.rate) : null,
    });
    assert.equal(sha256(made.stream), digest, run);
    assert.equal(`${made.qualityDb.toFixed(2)} ${made.gainDb.toFixed(2)}`, figures, run);
    assert.equal(sonbit.quality(files[input], made.stream, { pitch, startIndex: keys['start-index'] === undefined ? 32 : Number(keys['start-index']), trim: keys.trim === 'yes', output: keys.output ?? 'linear', rateHz: keys['exact-rate'] === 'yes' ? Number(keys.rate) : null }), made.qualityDb);
    ++checked;
  }
  assert.ok(checked > 0);
  assert.throws(() => sonbit.encode(files['example.wav'], { endIndex: 33 }), (e) => e instanceof RangeError &&
    e.reason.includes('same parity'));
});

test('a View of a refused file, and its plot and sound', () => {
  const text = new TextEncoder().encode('This is a text file, not a sound. It has more than forty-four bytes in it.');
  const refused = new sonbit.View(text);
  assert.equal(refused.file.isWav, false);
  assert.equal(refused.file.prepareError, 'not a RIFF/WAVE file');
  const r = refused.convert();
  assert.equal(r.refused, true);
  assert.equal(r.lines, 'Read...\nTHIS IS NOT A .WAV FILE!\n');
  assert.match(r.reason, /bytes 0-3/);
  assert.throws(() => refused.previewWav(), (e) => e instanceof sonbit.Refused);
  refused.free();
  assert.throws(() => refused.convert(), /freed/);

  const view = new sonbit.View(generated(1, 16));
  const result = view.convert(100, 0);
  const levels = sonbit.decode(view.stream());
  // Narrow columns read every level: one column per output sample.
  const seconds = 64 / result.outputRate;
  const columns = view.columns(sonbit.Series.decoded, 0, seconds, 64);
  for (let i = 0; i < 64; ++i) assert.deepEqual([columns[2 * i], columns[2 * i + 1]], [levels[i], levels[i]]);
  const sound = view.sound(sonbit.Series.decoded, 10, 5);
  assert.deepEqual(Array.from(sound), Array.from(levels.slice(10, 15), (l) => (l - 32768) / 32768));
  assert.equal(view.sound(sonbit.Series.decoded, result.samples - 2, 10).length, 2);
  assert.throws(() => view.columns(9, 0, 1, 4), RangeError);
  // Encoded: the stream encode() makes, the greedy one beside it.
  const options = { encoder: 'optimal', gain: -6, startIndex: 20, loop: true };
  const encoded = view.encode(options);
  const alone = sonbit.encode(generated(1, 16), options);
  assert.deepEqual(view.stream(), alone.stream);
  assert.equal(encoded.qualityDb, alone.qualityDb);
  assert.equal(encoded.finalIndex, 20);
  const greedy = sonbit.encode(generated(1, 16), { ...options, encoder: 'greedy' });
  assert.equal(encoded.greedyQualityDb, greedy.qualityDb);
  assert.equal(view.sound(sonbit.Series.greedy, 0, 8).length, 8);
  view.free();
});

test('refusals, decode, prepare and header', () => {
  assert.throws(() => sonbit.convert(new Uint8Array(100)), (e) => e instanceof sonbit.Refused &&
    e.line === 'THIS IS NOT A .WAV FILE!' && e.reason.includes('bytes 0-3'));
  assert.throws(() => sonbit.previewWav(new Uint8Array(1), 0), (e) => e.line === 'RATE ERROR!');
  assert.deepEqual(Array.from(sonbit.decode(new Uint8Array([0x0f]))),
    [33, 34, 35, 36, 35, 34, 33, 32].map((i) => 512 + 1024 * i));
  const floating = canonical(1, 32, new Array(400).fill(0));
  floating[20] = 3;
  assert.equal(sonbit.header(floating).convertible, false);
  assert.equal(sonbit.header(floating).formatTag, 3);
  const copy = sonbit.prepare(floating);
  assert.equal(sonbit.header(copy).convertible, true);
  assert.equal(sonbit.version(), '1.2.0');
});

test('an editor\'s span: frames, fades and normalising, as sonbit-pack makes them', () => {
  const samples = [];
  for (let i = 0; i < 1000; ++i) samples.push(0x80, 0x3e); // 16000
  const wav = canonical(1, 16, samples);
  const copy = sonbit.prepare(wav, { from: 100, to: 900, fadeIn: 100, fadeOut: 50 });
  const at = (k) => new DataView(copy.buffer, copy.byteOffset).getInt16(44 + 2 * k, true);
  assert.equal(copy.length, 44 + 2 * 800);
  assert.deepEqual([at(0), at(50), at(100), at(799)], [0, 8000, 16000, 0]);
  assert.equal(new DataView(sonbit.prepare(wav, { from: 10, normalise: true }).buffer).getInt16(44, true), 32767);
  assert.throws(() => sonbit.prepare(wav, { from: 900, to: 900 }), RangeError);
  assert.throws(() => sonbit.prepare(wav, { fadeIn: -1 }), RangeError);
});

test('a file\'s smpl loop', () => {
  // The canonical file with a smpl chunk after its data: one loop, frames
  // 300 up to 1200 as the chunk's last frame 1199.
  const plain = generated(1, 16);
  const chunk = Buffer.alloc(8 + 36 + 24);
  chunk.write('smpl', 0);
  chunk.writeUInt32LE(36 + 24, 4);
  chunk.writeUInt32LE(1, 8 + 28); // one loop
  chunk.writeUInt32LE(300, 8 + 36 + 8);
  chunk.writeUInt32LE(1199, 8 + 36 + 12);
  const looped = Buffer.concat([Buffer.from(plain), chunk]);
  looped.writeUInt32LE(looped.length - 8, 4);
  assert.deepEqual(sonbit.smplLoop(looped), { start: 300, end: 1200 });
  assert.equal(sonbit.smplLoop(plain), null);
  assert.throws(() => sonbit.smplLoop('x.wav'), TypeError);
});

test('the chip\'s rate table and the PITCH of a rate', () => {
  const rates = sonbit.tableRates();
  assert.equal(rates.length, 32);
  assert.deepEqual([rates[15].name, rates[16].name], ['ntsc:15', 'pal:0']);
  assert.equal(rates[15].hz, 1789773 / 54);
  assert.equal(rates[31].hz, 1662607 / 50);
  assert.equal(sonbit.pitchForRate(44100, rates[15].hz), 133);
  assert.throws(() => sonbit.pitchForRate(44100, NaN), RangeError);
});

test('a failed allocation inside the library is no memory, and the module goes on', async () => {
  // A module of its own, its heap taken by the test's own blocks so that
  // the encoder's first vector finds no room: a failed new must be the
  // outcome "no memory", not an abort of the module.
  const { default: createModule } = await import(
    pathToFileURL(join(folder, 'node_modules', 'sonbit', 'sonbit-wasm.js')).href);
  const lib = await createModule();
  const wav = generated(1, 16);
  const input = lib._malloc(wav.length);
  lib.HEAPU8.set(wav, input);
  const encoding = lib._malloc(56), buffer = lib._malloc(12), encoded = lib._malloc(56), report = lib._malloc(520);
  const encode = () => {
    lib.HEAPU8.fill(0, encoding, encoding + 56);
    lib.HEAPU8.fill(0, buffer, buffer + 12);
    const words = new Int32Array(lib.HEAPU8.buffer, encoding, 14);
    words[0] = 100; // pitch
    words[3] = 1; // the optimal encoder
    words[9] = 32; // start index
    words[10] = -1; // no end index
    return lib._sonbit_encode(input, wav.length, encoding, buffer, encoded, report);
  };
  const taken = [];
  for (const block of [1 << 24, 1 << 20, 1 << 14]) {
    for (let at = lib._malloc(block); at !== 0; at = lib._malloc(block)) taken.push(at);
  }
  assert.equal(lib.UTF8ToString(lib._sonbit_outcome_name(encode())), 'no memory');
  for (const at of taken) lib._free(at);
  assert.equal(encode(), 0);
  lib._sonbit_buffer_free(buffer);
  // And the package's own module still converts.
  assert.ok(sonbit.convert(wav).length > 0);
});

test('hostile numbers are refused before they reach the library', () => {
  const wav = generated(1, 16);
  const view = new sonbit.View(wav);
  view.convert(100, 0);
  const cases = [
    [() => view.columns(sonbit.Series.decoded, NaN, 1, 4), RangeError],
    [() => view.columns(sonbit.Series.decoded, -Infinity, Infinity, 4), RangeError],
    [() => view.columns(sonbit.Series.decoded, 0, 1, -1), RangeError],
    [() => view.columns(-1, 0, 1, 4), RangeError],
    [() => view.columns('decoded', 0, 1, 4), TypeError],
    [() => view.sound(sonbit.Series.decoded, 0, -1), RangeError],
    [() => view.sound(sonbit.Series.decoded, 0, 2 ** 64), RangeError],
    [() => view.sound(sonbit.Series.decoded, 0, 2 ** 29 + 1), RangeError],
    [() => view.sound(sonbit.Series.decoded, -1, 4), RangeError],
    [() => view.sound(2.5, 0, 4), RangeError],
    [() => sonbit.convert(wav, NaN), RangeError],
    // Switches take true or false: 'no' is no false.
    [() => sonbit.encode(wav, { loop: 'no' }), TypeError],
    [() => sonbit.encode(wav, { trim: 'False' }), TypeError],
    [() => sonbit.encode(wav, { loop: 1 }), TypeError],
    [() => sonbit.prepare(wav, { normalise: 'yes' }), TypeError],
    [() => sonbit.convert(wav, 2 ** 32 + 100), RangeError],
    [() => sonbit.convert(wav, {}), TypeError],
    [() => sonbit.previewWav(new Uint8Array(1), -1), RangeError],
    [() => sonbit.prepare(wav, { channel: 2 ** 32 }), RangeError],
    [() => sonbit.prepare(wav, { channel: -2 }), RangeError],
    [() => sonbit.encode(wav, { startIndex: 1e12 }), RangeError],
    [() => sonbit.encode(wav, { gain: NaN }), RangeError],
    [() => sonbit.encode(wav, { gain: 99 }), RangeError],
    [() => sonbit.encode(wav, { startIndex: 99 }), RangeError],
    [() => sonbit.encode(wav, { endIndex: 33 }), RangeError],
    [() => view.convert(100, 0, { memoryMax: -1 }), RangeError],
  ];
  cases.push(
    [() => sonbit.convert('x.wav'), TypeError],
    [() => sonbit.convert(null), TypeError],
    [() => sonbit.convert(5), TypeError],
    [() => sonbit.decode('abc'), TypeError],
    [() => sonbit.encode(wav, { pich: 300 }), TypeError],
    [() => view.encode({ pich: 300 }), TypeError],
    [() => sonbit.prepare(wav, { chanel: 1 }), TypeError],
  );
  for (const [call, error] of cases) assert.throws(call, error, String(call));
  // A setting the library refuses is a RangeError that says which.
  assert.throws(() => sonbit.encode(wav, { gain: 99 }), (e) => e instanceof RangeError && e.outcome === 9 &&
    e.message === 'a gain from -60 to 60 dB' && e.line === 'FILE READ ERROR!');
  // Any view of bytes is its bytes: a DataView, an Int16Array over them.
  const direct = sonbit.convert(wav);
  const copy = new ArrayBuffer(wav.length + 4);
  new Uint8Array(copy).set(wav, 2);
  assert.deepEqual(sonbit.convert(new DataView(copy, 2, wav.length)), direct);
  assert.deepEqual(sonbit.convert(copy.slice(2, 2 + wav.length)), direct);
  if (wav.length % 2 === 0) assert.deepEqual(sonbit.convert(new Int16Array(copy.slice(2, 2 + wav.length))), direct);
  // The view still works after every refusal, and so does a new one.
  assert.equal(view.sound(sonbit.Series.decoded, 0, 4).length, 4);
  view.free();
  new sonbit.View(wav).free();
});
