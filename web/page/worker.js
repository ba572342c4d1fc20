// The page's script, in the files of web/page/, which the build joins in
// this order into the one classic script a page opened from file:// needs:
// worker.js at the top (the Worker's side), then inside one closure
// bridge.js, state.js, set.js, export.js, keeping.js, convert.js, span.js,
// plot.js, sound.js and keys.js, which share its scope.
// The page: the tool's own conversion (the sonbit npm package, WebAssembly)
// on a WAV file opened here, with its lines, plots, playback and downloads.
// The tool runs in a Worker, so that a long conversion never holds the page.
'use strict';

// What the page may hold for one stream: wasm32 memory ends at 2 GiB.
const PAGE_MEMORY_MAX = 3 * 2 ** 29; // 1.5 GiB

// The Worker's side: one View of the opened file, each call answered in
// turn. A call that aborts the module (no memory) ends this Worker; the
// page makes another.
function workerMain(sonbit) {
  let view = null;
  let whole = null; // the whole file, where a span's copy converts
  const calls = {
    openFile(bytes) {
      if (view) view.free();
      view = null;
      // The file's smpl loop, for its markers (a prepared copy has none).
      const loop = sonbit.smplLoop(bytes);
      view = new sonbit.View(bytes);
      return { ...view.file, smplLoop: loop };
    },
    convertOpened: (options) => view.encode(options, { memoryMax: PAGE_MEMORY_MAX }),
    stream: () => view.stream(),
    preview: () => view.previewWav(),
    columns: (series, t0, t1, count) => view.columns(series, t0, t1, count),
    sound: (series, from, count) => view.sound(series, from, count),
    tableRates: () => sonbit.tableRates(),
    // Whether the tool takes a file as it is (no prepared copy needed).
    convertible: (bytes) => sonbit.header(bytes).convertible,
    // The whole file's first channel beside a span's copy, for the plot's
    // time axis and the source lane around the span: its frames, or 0.
    openWhole(bytes) {
      if (whole) whole.free();
      whole = null;
      try {
        whole = new sonbit.View(sonbit.prepare(bytes, { channel: 0 }));
      } catch (error) {
        if (error instanceof sonbit.Refused || error instanceof RangeError) return 0;
        throw error;
      }
      const r = whole.convert(100, 0, { memoryMax: PAGE_MEMORY_MAX });
      return r.converted ? r.frames : 0;
    },
    closeWhole() {
      if (whole) whole.free();
      whole = null;
    },
    wholeColumns: (t0, t1, count) => (whole ? whole.columns(sonbit.Series.source, t0, t1, count) : null),
    prepareSpan(bytes, settings) {
      try {
        return { error: '', wav: sonbit.prepare(bytes, settings) };
      } catch (error) {
        if (error instanceof sonbit.Refused || error instanceof RangeError) return { error: error.reason || error.message, wav: new Uint8Array(0) };
        throw error;
      }
    },
    // One sample of the set, converted apart from the one on screen: its
    // stream's length, rate and measure, or why it does not convert. Its
    // prepared copy (a channel or the mix) and its span are made as
    // sonbit-pack makes them, and a wanted rate gives the PITCH of its own
    // file's rate.
    summarise(bytes, span, settings, wantedHz, prepared) {
      let wav = bytes;
      if (span || prepared) {
        try {
          wav = sonbit.prepare(bytes, { channel: prepared ? prepared.channel : 0, ...span,
            normalise: Boolean(span && span.normalise || prepared && prepared.normalise) });
        } catch (error) {
          if (error instanceof sonbit.Refused || error instanceof RangeError) return { error: error.reason || error.message };
          throw error;
        }
      }
      const other = new sonbit.View(wav);
      try {
        if (wantedHz) settings = { ...settings, pitch: sonbit.pitchForRate(other.file.sampleRate, wantedHz) || settings.pitch };
        const r = other.encode(settings, { memoryMax: PAGE_MEMORY_MAX });
        return { converted: r.converted, line: r.line, reason: r.reason, outputRate: r.outputRate, pitch: r.pitch,
          qualityDb: r.qualityDb, bytes: r.converted ? other.stream().length : 0 };
      } catch (error) {
        if (error instanceof TypeError || error instanceof RangeError) return { error: error.message };
        throw error;
      } finally {
        other.free();
      }
    },
    // A sample split at its smpl loop, as sonbit-pack splits it: the intro
    // (the frames before the loop, where there are any) from the row's
    // start index, then the loop from where the intro ended, looping, at
    // the gain the intro took; each the copy of its frames of the row's
    // channel, at the PITCH of the file's rate. Each piece's frames, its
    // settings (which convert it on screen) and what it gave; null where
    // the file has no loop inside its data, which converts whole.
    splitPieces(bytes, settings, wantedHz, prepared) {
      const loop = sonbit.smplLoop(bytes);
      if (!loop) return null;
      const channel = prepared ? prepared.channel : 0;
      const pieces = [];
      if (loop.start > 0) pieces.push({ which: 'intro', from: 0, to: loop.start });
      pieces.push({ which: 'loop', from: loop.start, to: loop.end });
      let startIndex = settings.startIndex, gain = null, pitch = null;
      for (const piece of pieces) {
        let wav;
        try {
          wav = sonbit.prepare(bytes, { channel, from: piece.from, to: piece.to });
        } catch (error) {
          if (error instanceof sonbit.Refused || error instanceof RangeError) return { error: error.reason || error.message };
          throw error;
        }
        const other = new sonbit.View(wav);
        try {
          if (pitch === null)
            pitch = wantedHz ? sonbit.pitchForRate(other.file.sampleRate, wantedHz) || settings.pitch : settings.pitch;
          piece.settings = { ...settings, pitch, startIndex, endIndex: null, loop: piece.which === 'loop', trim: false,
            ...(gain === null ? {} : { gain }) };
          const r = other.encode(piece.settings, { memoryMax: PAGE_MEMORY_MAX });
          if (!r.converted) return { converted: false, line: r.line, reason: r.reason };
          piece.bytes = other.stream().length;
          if (piece.which === 'loop' && piece.bytes === 0)
            return { error: `the smpl loop (frames ${loop.start} to ${loop.end}) is shorter than one byte at PITCH ${r.pitch}` };
          Object.assign(piece, { outputRate: r.outputRate, pitch: r.pitch, qualityDb: r.qualityDb, finalIndex: r.finalIndex,
            gainDb: r.gainDb });
          startIndex = r.finalIndex;
          gain = r.gainDb;
        } catch (error) {
          if (error instanceof TypeError || error instanceof RangeError) return { error: error.message };
          throw error;
        } finally {
          other.free();
        }
      }
      return { converted: true, pieces, outputRate: pieces[0].outputRate, pitch: pieces[0].pitch,
        qualityDb: pieces[0].qualityDb, bytes: pieces.reduce((sum, piece) => sum + piece.bytes, 0) };
    },
    // sonbit-pack on the set, in a fresh run of the program over files in
    // memory: its status, what it printed, and every file it wrote, zipped
    // with the list file.
    async packSet(files, listName, listText, args) {
      const printed = [];
      const program = await createSonbitPack({ print: (line) => printed.push(line), printErr: (line) => printed.push(line) });
      const fs = program.FS;
      fs.mkdir('/set');
      fs.chdir('/set');
      for (const file of files) fs.writeFile(file.name, file.bytes);
      fs.writeFile(listName, listText);
      const given = new Set([...files.map((file) => file.name), listName, '.', '..']);
      let status;
      try {
        status = program.callMain(args);
      } catch (error) {
        // The program's module ended (no memory): said as its failure; the
        // tool's own module is untouched.
        printed.push(`sonbit-pack: ${error && error.message || error}`);
        return { status: -1, printed, written: [], zip: new Uint8Array(0) };
      }
      const entries = { [listName]: fflate.strToU8(listText) };
      const walk = (folder, prefix) => {
        for (const name of fs.readdir(folder)) {
          if (prefix === '' && given.has(name) || name === '.' || name === '..') continue;
          const path = `${folder}/${name}`;
          if (fs.isDir(fs.stat(path).mode)) walk(path, `${prefix}${name}/`);
          else entries[prefix + name] = fs.readFile(path);
        }
      };
      walk('/set', '');
      const written = Object.keys(entries).filter((name) => name !== listName);
      return { status, printed, written, zip: fflate.zipSync(entries) };
    },
    zip: (entries) => fflate.zipSync(entries),
    // The entries of a ZIP file that are named in wanted, each inflated
    // only where its declared size is within limits.entry and all of them
    // within limits.total; the others are never inflated. What was refused
    // is said in refused; an entry whose bytes are not its declared size is
    // refused too.
    unzip(bytes, wanted, limits) {
      const refused = [];
      const sizes = {};
      let total = 0;
      try {
        const entries = fflate.unzipSync(bytes, { filter: (file) => {
          if (!wanted.includes(file.name) || Object.hasOwn(sizes, file.name)) return false;
          if (file.originalSize > limits.entry) {
            refused.push(`${file.name} would take ${file.originalSize} bytes, more than the ${limits.entry} a file may`);
            return false;
          }
          if (total + file.originalSize > limits.total) {
            refused.push(`${file.name} would take the project past the ${limits.total} bytes it may hold`);
            return false;
          }
          total += file.originalSize;
          sizes[file.name] = file.originalSize;
          return true;
        } });
        for (const name of Object.keys(entries)) {
          if (entries[name].length !== sizes[name]) {
            refused.push(`${name} holds ${entries[name].length} bytes, not the ${sizes[name]} it declares`);
            delete entries[name];
          }
        }
        return { entries, refused };
      } catch (error) {
        return { error: String(error && error.message || error), refused };
      }
    },
    prepareFile(bytes, channel, normalise) {
      try {
        return { error: '', wav: sonbit.prepare(bytes, { channel, normalise }) };
      } catch (error) {
        if (error instanceof sonbit.Refused) return { error: error.reason, wav: new Uint8Array(0) };
        throw error;
      }
    },
  };
  onmessage = async (event) => {
    const { id, call, args } = event.data;
    try {
      const result = await calls[call](...args);
      const transfer = [];
      if (result && result.buffer instanceof ArrayBuffer) transfer.push(result.buffer);
      if (result && result.wav) transfer.push(result.wav.buffer);
      if (result && result.zip) transfer.push(result.zip.buffer);
      postMessage({ id, result }, transfer);
    } catch (error) {
      // A call given what it does not take leaves the module as it was; any
      // other error (an abort: no memory) ends this Worker.
      const argument = error instanceof TypeError || error instanceof RangeError;
      postMessage({ id, error: String(error && error.message || error), argument, dead: !argument });
    }
  };
  postMessage({ ready: true });
}
