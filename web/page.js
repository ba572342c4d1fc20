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
      view = new sonbit.View(bytes);
      return view.file;
    },
    convertOpened: (options) => view.encode(options, { memoryMax: PAGE_MEMORY_MAX }),
    stream: () => view.stream(),
    preview: () => view.previewWav(),
    columns: (series, t0, t1, count) => view.columns(series, t0, t1, count),
    sound: (series, from, count) => view.sound(series, from, count),
    tableRates: () => sonbit.tableRates(),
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
    // stream's length, rate and measure, or why it does not convert.
    summarise(bytes, span, settings) {
      let wav = bytes;
      if (span) {
        try {
          wav = sonbit.prepare(bytes, { channel: 0, ...span });
        } catch (error) {
          if (error instanceof sonbit.Refused || error instanceof RangeError) return { error: error.reason || error.message };
          throw error;
        }
      }
      const other = new sonbit.View(wav);
      try {
        const r = other.encode(settings, { memoryMax: PAGE_MEMORY_MAX });
        return { converted: r.converted, line: r.line, reason: r.reason, outputRate: r.outputRate,
          qualityDb: r.qualityDb, bytes: r.converted ? other.stream().length : 0 };
      } catch (error) {
        if (error instanceof TypeError || error instanceof RangeError) return { error: error.message };
        throw error;
      } finally {
        other.free();
      }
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

(async () => {
  const $ = (id) => document.getElementById(id);

  // The package's two modules (sonbit-page.js) made one classic script: a
  // page opened from file:// may start a classic Worker from a blob, but
  // neither a module Worker nor an import() of a blob.
  function classicScript(wasm, api) {
    const names = [...api.matchAll(/^export (?:async )?(?:function|class|const|let) (\w+)/gm)].map((m) => m[1]);
    const body = api.replace(/^import createModule from '\.\/sonbit-wasm\.js';$/m, '').replace(/^export /gm, '');
    const factory = wasm.replace('import.meta.url', 'self.location.href').replace(/export default Module;\s*$/, '');
    return `const sonbitReady = (async () => {\n${factory}\nconst createModule = Module;\n${body}\n` +
      `return { ${names.join(', ')} };\n})();\n`;
  }
  // sonbit-pack (createSonbitPack) and fflate are classic scripts already.
  const workerSource = `${classicScript(sonbitModules.wasm, sonbitModules.api)}` +
    `${sonbitModules.pack}\n${sonbitModules.zip}\n` +
    `const PAGE_MEMORY_MAX = ${PAGE_MEMORY_MAX};\n` +
    `sonbitReady.then((sonbit) => (${workerMain.toString()})(sonbit),\n` +
    `  (error) => postMessage({ failed: String(error && error.message || error) }));\n`;
  const workerUrl = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));

  // Where no Worker can start, the same script runs on the page's thread
  // behind an object that answers as a Worker does.
  function pageThreadWorker() {
    const port = { onmessage: null, onerror: null, terminate() {} };
    const run = new Function('toPage', 'fromPage',
      `let onmessage = null;\nconst postMessage = (data) => toPage(data);\n${workerSource}\n` +
      'fromPage((data) => onmessage && onmessage({ data }));');
    let deliver = null;
    run((data) => setTimeout(() => port.onmessage && port.onmessage({ data })), (to) => { deliver = to; });
    port.postMessage = (data) => setTimeout(() => deliver(data));
    return port;
  }

  // The tool as promises: each call is a message to the Worker. A Worker
  // whose module aborted is replaced, its calls fail, and the file opened
  // then is opened again in the new one before any other call.
  const waiting = new Map();
  let nextId = 0;
  let worker = null;
  let ready = Promise.resolve();
  let onPageThread = false;
  const post = (name, args, transfer) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    worker.postMessage({ id, call: name, args }, transfer);
  });
  const reopen = async () => {
    const bytes = state.spanBytes ? state.spanBytes.slice() : state.prepared ? state.prepared.slice()
      : state.file ? new Uint8Array(await state.file.arrayBuffer()) : null;
    if (bytes) await post('openFile', [bytes], [bytes.buffer]).catch(() => {});
    // The whole file beside a span's copy, for the plot.
    if (state.whole && state.file) {
      const whole = new Uint8Array(await state.file.arrayBuffer());
      await post('openWhole', [whole], [whole.buffer]).catch(() => {});
    }
  };
  // What went wrong with the tool itself, on the page.
  const toolError = (text) => {
    $('tool-status').textContent = text;
    $('tool-status').hidden = !text;
  };
  // Resolves once the Worker's module has loaded: a message sent before
  // could be lost while its module still awaits.
  const startWorker = () => new Promise((started) => {
    const fallBack = (why) => {
      if (onPageThread) return;
      onPageThread = true;
      if (worker) worker.terminate();
      toolError(`No Worker could start here (${why}): the tool runs on the page's thread, ` +
        'which may pause the page during long conversions.');
      try {
        worker = pageThreadWorker();
      } catch (error) {
        toolError(`The tool could not start: ${error && error.message || error}`);
        return;
      }
      listen(started);
    };
    try {
      worker = onPageThread ? pageThreadWorker() : new Worker(workerUrl);
    } catch (error) {
      fallBack(String(error && error.message || error));
      return;
    }
    listen(started);
    // An error before the module is ready: this browser does not run it in
    // a Worker.
    worker.onerror = (event) => {
      event.preventDefault?.();
      fallBack(event.message || 'the Worker failed to load');
    };
  });
  function listen(started) {
    worker.onmessage = (event) => {
      if (event.data.ready) {
        worker.onerror = (event) => toolError(`The tool failed: ${event.message || 'an error in its Worker'}`);
        started();
        return;
      }
      if (event.data.failed !== undefined) {
        toolError(`The tool could not start: ${event.data.failed}`);
        return;
      }
      const { id, result, error, argument, dead } = event.data;
      const pending = waiting.get(id);
      waiting.delete(id);
      if (dead) {
        worker.terminate();
        for (const other of waiting.values()) other.reject(new Error(error));
        waiting.clear();
        ready = startWorker().then(reopen);
      }
      if (error !== undefined) pending.reject(Object.assign(new Error(error), { argument }));
      else pending.resolve(result);
    };
  }
  // Anything else that fails, said where it can be seen.
  window.addEventListener('unhandledrejection', (event) => {
    toolError(`The page failed: ${event.reason && event.reason.message || event.reason}`);
  });
  ready = startWorker();
  const call = async (name, args = [], transfer = []) => {
    for (let settled = null; settled !== ready;) await (settled = ready);
    return post(name, args, transfer);
  };
  // Work beside the sample on screen (the other rows' conversions, the
  // export, ZIP files) in a Worker of its own, started when asked for and
  // ended once idle, so that the sample on screen never waits behind it.
  // Where no Worker starts, the main one does it.
  const background = (() => {
    let port = null;
    let started = null;
    let idleTimer = 0;
    const waitingHere = new Map();
    let nextHere = 0;
    const end = () => {
      if (port) port.terminate();
      port = started = null;
      for (const { reject } of waitingHere.values()) reject(new Error('the background Worker ended'));
      waitingHere.clear();
    };
    const start = () => new Promise((resolve, reject) => {
      try {
        port = new Worker(workerUrl);
      } catch (error) {
        reject(error);
        return;
      }
      port.onerror = (event) => { event.preventDefault?.(); end(); reject(new Error(event.message || 'no Worker')); };
      port.onmessage = (event) => {
        const data = event.data;
        if (data.ready) { resolve(); return; }
        if (data.failed !== undefined) { end(); reject(new Error(data.failed)); return; }
        const pending = waitingHere.get(data.id);
        waitingHere.delete(data.id);
        if (data.error !== undefined) pending.reject(Object.assign(new Error(data.error), { argument: data.argument }));
        else pending.resolve(data.result);
        // A module that aborted is not used again.
        if (data.dead) end();
      };
    });
    return async (name, args = [], transfer = []) => {
      clearTimeout(idleTimer);
      if (onPageThread) return call(name, args, transfer);
      if (!started) started = start();
      try {
        await started;
      } catch {
        return call(name, args, transfer);
      }
      const result = await new Promise((resolve, reject) => {
        const id = nextHere++;
        waitingHere.set(id, { resolve, reject });
        port.postMessage({ id, call: name, args }, transfer);
      });
      clearTimeout(idleTimer);
      if (waitingHere.size === 0) idleTimer = setTimeout(end, 2000);
      return result;
    };
  })();
  const tool = {
    openFile: (bytes) => call('openFile', [bytes], [bytes.buffer]),
    convertOpened: (options) => call('convertOpened', [options]),
    stream: () => call('stream'),
    preview: () => call('preview'),
    columns: (series, t0, t1, count) => call('columns', [series, t0, t1, count]),
    sound: (series, from, count) => call('sound', [series, from, count]),
    prepareFile: (bytes, channel, normalise) => call('prepareFile', [bytes, channel, normalise], [bytes.buffer]),
    tableRates: () => call('tableRates'),
    prepareSpan: (bytes, settings) => call('prepareSpan', [bytes, settings], [bytes.buffer]),
    summarise: (bytes, span, settings) => background('summarise', [bytes, span, settings], [bytes.buffer]),
    openWhole: (bytes) => call('openWhole', [bytes], [bytes.buffer]),
    closeWhole: () => call('closeWhole'),
    wholeColumns: (t0, t1, count) => call('wholeColumns', [t0, t1, count]),
    packSet: (files, listName, listText, args) => background('packSet', [files, listName, listText, args],
      files.map((file) => file.bytes.buffer)),
    zip: (entries) => background('zip', [entries], Object.values(entries).map((bytes) => bytes.buffer)),
    unzip: (bytes, wanted, limits) => background('unzip', [bytes, wanted, limits], [bytes.buffer]),
  };

  // Work in flight (conversions, draws), for the browser test to wait on.
  let busy = 0;
  let quiet = [];
  const track = async (promise) => {
    ++busy;
    try {
      return await promise;
    } finally {
      if (--busy === 0) {
        for (const resolve of quiet) resolve();
        quiet = [];
      }
    }
  };

  const state = {
    name: '',        // the file's name
    file: null,      // the file as chosen (its bytes are read again to prepare it)
    opened: null,    // the header of what is converted, the file or its copy: its bytes live in the tool
    size: 0,         // their length
    prepared: null,  // the canonical copy, once made (and converted)
    spanned: null,   // the sample's span (frames, fades), where one is taken
    spanBytes: null, // its copy, which converts
    result: null,    // the tool's answer for the current settings
    view: null,      // [start, end] of the plot, in seconds
    audio: null,
    playing: null,
    labels: [],      // the plot's time labels, as drawn
    selection: null, // {from, to}: frames of the file, selected on the plot
    fileRate: 0,     // the file's own frames a second (0: no WAV file)
  };
  let history = null; // the undo history of the sample on screen
  window.sonbitPage = state; // for the browser test
  state.tool = tool;
  state.onPageThread = () => onPageThread;
  state.idle = () => (busy === 0 && timer === 0 ? Promise.resolve() : new Promise((resolve) => quiet.push(resolve)))
    .then(() => (timer !== 0 || busy !== 0 ? state.idle() : undefined));

  // --- files -------------------------------------------------------------

  // Hands the bytes to the tool, which keeps them; the page keeps none.
  async function openBytes(bytes) {
    stop();
    state.result = null;
    state.size = bytes.length;
    state.opened = await track(tool.openFile(bytes));
  }

  // --- the set of samples -------------------------------------------------

  // Each sample keeps its file, its settings (the fields below, by id), its
  // undo history and what its last conversion gave; the one on screen is
  // state.current.
  const settingFields = ['pitch', 'playback', 'table-rate', 'offset', 'encoder', 'gain', 'gain-auto', 'lowpass',
    'start-index', 'end-index', 'loop', 'trim', 'span-from', 'span-to', 'fade-in', 'fade-out', 'span-normalise',
    'sample-label'];
  // The frames of a span and the label belong to their file: no other
  // sample takes them.
  const spanFields = ['span-from', 'span-to', 'fade-in', 'fade-out', 'sample-label'];
  const valuesOnScreen = () => Object.fromEntries(settingFields.map((id) => [id, $(id).type === 'checkbox' ? $(id).checked : $(id).value]));
  // Another sample's values on screen, as they were kept: no field fires.
  function showValues(values) {
    for (const id of settingFields) {
      if (!(id in values)) continue;
      if ($(id).type === 'checkbox') $(id).checked = Boolean(values[id]);
      else $(id).value = String(values[id]);
    }
    $('gain-value').textContent = `${$('gain').value} dB`;
  }
  state.samples = [];
  state.current = -1;
  const currentSample = () => state.samples[state.current] || null;
  // The fields of the sample on screen, kept with it.
  function keepCurrent() {
    const sample = currentSample();
    if (sample) sample.values = valuesOnScreen();
  }

  function newSample(name, file, values) {
    return { name, file, values, history: { done: [], undone: [], timer: 0, restoring: false }, summary: null,
      checked: false };
  }

  // Opens one sample on screen: its settings in the fields, its file (or its
  // span's copy) in the tool, converted.
  async function showSample(index) {
    keepCurrent();
    const sample = state.samples[index];
    state.current = index;
    stop();
    state.result = null;
    state.name = sample.name;
    state.file = sample.file;
    state.prepared = null;
    state.spanned = state.spanBytes = state.whole = null;
    state.selection = null;
    $('selection-info').textContent = '';
    $('trim-selection').disabled = true;
    track(tool.closeWhole());
    showValues(sample.values);
    history = sample.history;
    if (!history.done.length) history.done.push(snapshot());
    $('span-info').textContent = '';
    $('save-copy').disabled = true;
    $('prepare-status').textContent = '';
    $('channel').length = 1;
    renderSet();
    await openBytes(new Uint8Array(await sample.file.arrayBuffer()));
    state.fileRate = state.opened && state.opened.isWav ? state.opened.sampleRate : 0;
    state.view = null;
    // A wanted rate, kept or carried over from another file, gives this
    // file's PITCH.
    if ($('playback').value !== '') pitchForWanted();
    syncSeconds();
    if (spanOnScreen()) await applySpan();
    else convert();
  }

  // Files opened or dropped: WAV files join the set (one of a name the set
  // has already is read again, in its place, keeping its settings); a
  // project file's samples join it with theirs. The last one opened is shown.
  async function addFiles(files) {
    let shown = -1;
    const notes = [];
    for (const file of files) {
      const head = new Uint8Array(await file.slice(0, 4).arrayBuffer());
      if (head[0] === 0x50 && head[1] === 0x4b && /\.zip$/i.test(file.name)) {
        const added = await openProject(file, notes);
        if (added >= 0) shown = added;
        continue;
      }
      const problem = sampleNameProblem(file.name);
      if (problem) {
        notes.push(`${file.name} ${problem}.`);
        continue;
      }
      shown = addSample(file.name, file, null);
    }
    setNote(notes.join(' '));
    if (shown >= 0) await showSample(shown);
    saveSoon();
    refreshSummaries();
  }
  // Why a file's name cannot be a sample of the set, or ''. The list file
  // quotes a name with spaces but has no escape for a quote or a line end,
  // and the export's own files have names of their own.
  function sampleNameProblem(name) {
    if (/[\u0000-\u001f\u007f"]/.test(name))
      return 'has a quote or a control character in its name, which the set\'s list file cannot hold: rename the file';
    if (EXPORT_NAMES.includes(name))
      return `has the name of a file the export writes itself (${name}): rename the file`;
    return '';
  }
  // A sample added or read again: its index. A new one takes the settings on
  // screen but for the span's frames.
  function addSample(name, file, values) {
    const known = state.samples.findIndex((sample) => sample.name === name);
    if (known >= 0) {
      state.samples[known].file = file;
      state.samples[known].summary = null;
      if (values) state.samples[known].values = values;
      storeFile(name, file);
      return known;
    }
    keepCurrent();
    const carried = values || { ...valuesOnScreen(), ...Object.fromEntries(spanFields.map((id) => [id, ''])) };
    state.samples.push(newSample(name, file, carried));
    storeFile(name, file);
    return state.samples.length - 1;
  }
  const setNote = (text) => { $('set-note').textContent = text; };

  function removeSample(index) {
    const [gone] = state.samples.splice(index, 1);
    forgetFile(gone.name);
    if (index === state.current) {
      state.current = -1;
      if (state.samples.length) track(showSample(Math.min(index, state.samples.length - 1)));
      else clearScreen();
    } else if (index < state.current) {
      --state.current;
    }
    renderSet();
    saveSoon();
  }
  // No sample left: an empty page again.
  function clearScreen() {
    stop();
    state.result = state.opened = state.file = null;
    state.name = '';
    for (const id of ['lines', 'reason', 'list-line', 'span-info']) $(id).textContent = '';
    $('info').textContent = 'No file yet.';
    for (const id of ['save-stream', 'save-preview', 'play']) $(id).disabled = true;
    draw();
  }

  // The list on the side: one row a sample, with what its conversion gave.
  function renderSet() {
    const body = $('set-rows');
    body.textContent = '';
    for (const [i, sample] of state.samples.entries()) {
      const row = body.insertRow();
      row.className = i === state.current ? 'current' : '';
      const pick = row.insertCell();
      const box = Object.assign(document.createElement('input'), { type: 'checkbox', checked: sample.checked });
      box.setAttribute('aria-label', `${sample.name}: among the rows the settings go to`);
      box.addEventListener('input', () => { sample.checked = box.checked; });
      pick.append(box);
      const name = row.insertCell();
      const button = Object.assign(document.createElement('button'), { type: 'button', textContent: sample.name,
        className: 'sample-name' });
      if (i === state.current) button.setAttribute('aria-current', 'true');
      button.addEventListener('click', () => track(showSample(i)));
      name.append(button);
      const s = sample.summary;
      const cells = !s ? ['', '', '', 'waiting'] : s.error || !s.converted
        ? ['', '', '', s.error || s.line]
        : [String(s.bytes), `${Math.round(s.outputRate)} Hz`, `${s.qualityDb.toFixed(1)} dB`, 'ok'];
      for (const text of cells) row.insertCell().textContent = text;
      row.cells[5].className = s && (s.error || !s.converted) ? 'failed' : '';
      const remove = Object.assign(document.createElement('button'), { type: 'button', textContent: '\u00d7',
        className: 'remove' });
      remove.setAttribute('aria-label', `Remove ${sample.name} from the set`);
      remove.addEventListener('click', () => removeSample(i));
      row.insertCell().append(remove);
    }
    $('set-count').textContent = state.samples.length === 1 ? '1 sample' : `${state.samples.length} samples`;
    $('export-set').disabled = $('save-project').disabled = $('apply-checked').disabled = !state.samples.length;
  }

  // Each sample not on screen converted in turn, with its own settings;
  // the bar shows how far the set has got.
  let summarising = null;
  function refreshSummaries() {
    if (summarising) return summarising.then(() => refreshSummaries());
    summarising = track((async () => {
      const waiting = () => state.samples.filter((sample, i) => !sample.summary && i !== state.current);
      const total = waiting().length;
      let done = 0;
      const bar = $('set-progress');
      for (let next; (next = waiting()[0]);) {
        bar.hidden = false;
        bar.max = total;
        bar.value = done;
        const bytes = new Uint8Array(await next.file.arrayBuffer());
        const values = next.values;
        next.summary = await tool.summarise(bytes, spanOf(values), encodingOf(values, next.name))
          .catch((error) => ({ error: error.message }));
        // Settings changed meanwhile: made again.
        if (next.values !== values) next.summary = null;
        ++done;
        renderSet();
      }
      bar.hidden = true;
    })()).finally(() => { summarising = null; });
    return summarising;
  }

  // The settings on screen given to every checked row, but for the span's
  // frames.
  $('apply-checked').addEventListener('click', () => {
    keepCurrent();
    const values = valuesOnScreen();
    for (const [i, sample] of state.samples.entries()) {
      if (!sample.checked || i === state.current) continue;
      const kept = Object.fromEntries(spanFields.map((id) => [id, sample.values[id]]));
      sample.values = { ...values, ...kept };
      sample.summary = null;
    }
    saveSoon();
    refreshSummaries();
  });
  $('check-all').addEventListener('input', () => {
    for (const sample of state.samples) sample.checked = $('check-all').checked;
    renderSet();
  });

  // --- export: the set through sonbit-pack -------------------------------

  const LIST_NAME = 'samples.list';
  const EXPORT_NAMES = [LIST_NAME, 'samples.bin', 'samples.inc', 'samples.h', 'samples.json'];
  // The command that writes the set's outputs from its list file.
  function packArguments() {
    const args = ['--list', LIST_NAME, '--blob', 'samples.bin', '--asm', 'samples.inc', '--c-header', 'samples.h',
      '--json', 'samples.json'];
    if ($('export-chip').checked) args.push('--align', '64', '--length-unit', '16', '--length-extra', '1');
    if ($('export-registers').checked) args.push('--registers', '--table');
    return args;
  }
  function listText() {
    keepCurrent();
    return `# The set, for sonbit-pack in the folder of its WAV files:\n#   sonbit-pack ${packArguments().join(' ')}\n` +
      state.samples.map((sample) => listLineOf(sample.name, sample.values)).join('\n') + '\n';
  }
  async function exportSet() {
    keepCurrent();
    const files = await Promise.all(state.samples.map(async (sample) =>
      ({ name: sample.name, bytes: new Uint8Array(await sample.file.arrayBuffer()) })));
    let text;
    try {
      text = listText();
    } catch (error) {
      $('export-status').textContent = `The set cannot be exported: ${error.message}.`;
      return { status: 2, printed: [error.message], written: [], zip: new Uint8Array(0) };
    }
    $('export-status').textContent = 'Running sonbit-pack on the set...';
    $('export-progress').hidden = false;
    const made = await tool.packSet(files, LIST_NAME, text, [...packArguments(), '--quiet', '--jobs', '1'])
      .finally(() => { $('export-progress').hidden = true; });
    state.exported = made; // for the browser test
    $('export-status').textContent = (made.status === 0 ? `sonbit-pack wrote ${made.written.length} files.`
      : `sonbit-pack ended with status ${made.status}: nothing is downloaded.`) +
      (made.printed.length ? '\n' + made.printed.join('\n') : '');
    if (made.status === 0) download(made.zip, 'samples.zip', 'application/zip');
    return made;
  }
  $('export-set').addEventListener('click', () => track(exportSet()));

  // --- keeping the work: a project file, and this browser's storage --------

  // A project is a ZIP file of the WAV files and sonbit-project.json, their
  // settings; the page opens it again. What it may hold: a record of 16 MiB,
  // files of 512 MiB each and 2 GiB in all.
  const PROJECT = 'sonbit-project.json';
  const PROJECT_RECORD_MAX = 16 * 1024 * 1024;
  const PROJECT_LIMITS = { entry: 512 * 1024 * 1024, total: 2 * 1024 * 1024 * 1024 };
  // Each setting as its field takes it: a project's settings are checked
  // against these when it is opened, and a bad one is named and left out,
  // so that a list line is only ever written from values of these shapes.
  const SETTING_RULES = {
    pitch: /^[0-9A-Za-z+-]{0,16}$/,
    playback: /^(\d{1,9}(\.\d{0,12})?)?$/,
    'table-rate': /^((ntsc|pal):([0-9]|1[0-5]))?$/,
    offset: /^[0-9A-Za-z+-]{0,16}$/,
    encoder: /^(greedy|optimal)$/,
    gain: /^-?\d{1,2}(\.\d{0,6})?$/,
    lowpass: /^\d{0,10}$/,
    'start-index': /^\d{0,2}$/,
    'end-index': /^\d{0,2}$/,
    'span-from': /^\d{0,10}$/,
    'span-to': /^\d{0,10}$/,
    'fade-in': /^\d{0,10}$/,
    'fade-out': /^\d{0,10}$/,
    'sample-label': /^([A-Za-z_][A-Za-z0-9_]{0,63})?$/,
    'gain-auto': 'boolean', loop: 'boolean', trim: 'boolean', 'span-normalise': 'boolean',
  };
  function checkedSettings(given, say) {
    const kept = {};
    if (!given || typeof given !== 'object') return kept;
    for (const [key, value] of Object.entries(given)) {
      const rule = SETTING_RULES[key];
      const fits = rule === 'boolean' ? typeof value === 'boolean'
        : rule instanceof RegExp && typeof value === 'string' && rule.test(value);
      if (fits) kept[key] = value;
      else say(`the setting ${key} = ${JSON.stringify(value).slice(0, 40)} is left out (${rule ? 'not a value it takes' : 'no such setting'})`);
    }
    return kept;
  }
  const projectRecord = () => ({ format: 'sonbit-project', version: 1, current: state.current,
    samples: state.samples.map((sample) => ({ name: sample.name, settings: sample.values })) });
  async function projectBytes() {
    keepCurrent();
    const entries = { [PROJECT]: new TextEncoder().encode(JSON.stringify(projectRecord(), null, 1) + '\n') };
    for (const sample of state.samples) entries[sample.name] = new Uint8Array(await sample.file.arrayBuffer());
    return tool.zip(entries);
  }
  state.projectBytes = projectBytes; // for the browser test
  $('save-project').addEventListener('click', () => track((async () => {
    download(await projectBytes(), 'sonbit-project.zip', 'application/zip');
  })()));
  // The project's samples added to the set: the index of its current one.
  async function openProject(file, notes) {
    const zip = new Uint8Array(await file.arrayBuffer());
    // The record alone first: only the files it names are inflated after.
    const head = await tool.unzip(zip.slice(), [PROJECT], { entry: PROJECT_RECORD_MAX, total: PROJECT_RECORD_MAX });
    const text = head.entries && head.entries[PROJECT];
    let record = null;
    let why = head.error || head.refused.join('; ') || (text ? '' : `no ${PROJECT} in it`);
    if (text) {
      try {
        record = JSON.parse(new TextDecoder().decode(text));
      } catch (error) {
        why = `its ${PROJECT} is no JSON (${error.message})`;
      }
      if (!why && (!record || typeof record !== 'object' || record.format !== 'sonbit-project' ||
        !Array.isArray(record.samples)))
        why = `its ${PROJECT} is no sonbit project record`;
    }
    if (why) {
      notes.push(`${file.name} is not a sonbit project (${why}).`);
      return -1;
    }
    const named = [];
    for (const entry of record.samples) {
      // A sample is a file's plain name, as a chooser gives it: no folder.
      if (typeof entry.name !== 'string' || !/^[^/\\]+$/.test(entry.name) || entry.name === '.' || entry.name === '..') {
        notes.push(`${file.name} names a sample that is no file name (${JSON.stringify(entry.name)}).`);
        continue;
      }
      const problem = sampleNameProblem(entry.name);
      if (problem) {
        notes.push(`${file.name}: ${entry.name} ${problem}.`);
        continue;
      }
      named.push(entry);
    }
    const opened = await tool.unzip(zip, named.map((entry) => entry.name), PROJECT_LIMITS);
    if (opened.error) {
      notes.push(`${file.name} cannot be read (${opened.error}).`);
      return -1;
    }
    if (opened.refused.length) notes.push(`${file.name}: ${opened.refused.join('; ')}.`);
    let current = -1;
    for (const entry of named) {
      const bytes = Object.hasOwn(opened.entries, entry.name) ? opened.entries[entry.name] : null;
      if (!bytes) {
        if (!opened.refused.some((line) => line.startsWith(entry.name + ' ')))
          notes.push(`${file.name} names ${entry.name}, which it does not hold.`);
        continue;
      }
      const settings = checkedSettings(entry.settings, (line) => notes.push(`${file.name}: ${entry.name}: ${line}.`));
      // The span and the label are the file's own: none is carried from
      // the screen.
      const index = addSample(entry.name, new File([bytes], entry.name),
        { ...valuesOnScreen(), ...Object.fromEntries(spanFields.map((id) => [id, ''])), ...settings });
      if (record.samples.indexOf(entry) === record.current || current < 0) current = index;
    }
    return current;
  }

  // The set kept in this browser (IndexedDB): the files once each, and the
  // settings whenever they change; opened again with the page.
  const storage = (() => {
    let db = null;
    const opened = new Promise((resolve) => {
      try {
        const request = indexedDB.open('sonbit-page', 1);
        request.onupgradeneeded = () => {
          request.result.createObjectStore('files');
          request.result.createObjectStore('set');
        };
        request.onsuccess = () => resolve((db = request.result));
        request.onerror = () => resolve(null);
      } catch {
        resolve(null);
      }
    });
    const run = (store, mode, act) => opened.then((found) => found && new Promise((resolve) => {
      const transaction = found.transaction(store, mode);
      const request = act(transaction.objectStore(store));
      transaction.oncomplete = () => resolve(request ? { value: request.result } : null);
      transaction.onerror = transaction.onabort = () => resolve(null);
    }));
    return {
      opened,
      put: (store, key, value) => run(store, 'readwrite', (s) => s.put(value, key)),
      remove: (store, key) => run(store, 'readwrite', (s) => s.delete(key)),
      get: (store, key) => run(store, 'readonly', (s) => s.get(key)).then((got) => got && got.value),
      available: () => db !== null,
    };
  })();
  const stored = { restoring: false };
  // Stored as the Blob it is: the browser copies its bytes away from the
  // page's thread.
  async function storeFile(name, file) {
    if (stored.restoring) return;
    notKept(await storage.put('files', name, new Blob([file], { type: 'audio/wav' })));
  }
  // A write the browser refused (no room, storage off) is said once.
  let refusedSaid = false;
  function notKept(done) {
    if (done || refusedSaid) return;
    refusedSaid = true;
    setNote('This browser does not keep the set (no room, or its storage is off): save the project to keep it.');
  }
  const forgetFile = (name) => storage.remove('files', name);
  let saveTimer = 0;
  state.saved = Promise.resolve(); // for the browser test
  // Kept within a moment of a change (a few at a time), and whatever is
  // still waiting when the page goes.
  function saveNow() {
    clearTimeout(saveTimer);
    saveTimer = 0;
    keepCurrent();
    state.saved = storage.put('set', 'set', projectRecord()).then(notKept);
  }
  function saveSoon() {
    clearTimeout(saveTimer);
    saveTimer = setTimeout(saveNow, 50);
  }
  window.addEventListener('pagehide', () => { if (saveTimer) saveNow(); });
  async function restoreSet() {
    const record = await storage.get('set', 'set');
    if (!record || !Array.isArray(record.samples) || !record.samples.length) return;
    stored.restoring = true;
    try {
      for (const entry of record.samples) {
        const kept = await storage.get('files', entry.name);
        if (kept) state.samples.push(newSample(entry.name, new File([kept], entry.name), entry.settings));
      }
    } finally {
      stored.restoring = false;
    }
    if (!state.samples.length) return;
    setNote(`The set kept in this browser: ${state.samples.length} sample(s).`);
    await showSample(Math.min(Math.max(0, record.current), state.samples.length - 1));
    refreshSummaries();
  }
  $('clear-set').addEventListener('click', async () => {
    for (const sample of state.samples) forgetFile(sample.name);
    state.samples = [];
    state.current = -1;
    clearScreen();
    renderSet();
    await storage.put('set', 'set', projectRecord());
    setNote('');
  });

  $('file').addEventListener('change', async (e) => {
    if (!e.target.files.length) return;
    await track(addFiles([...e.target.files]));
    // Choosing the same file again, changed on disk, opens it again.
    e.target.value = '';
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (e.dataTransfer.files.length) track(addFiles([...e.dataTransfer.files]));
  });

  function download(bytes, name, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }
  const baseName = () => state.name.replace(/\.wav$/i, '');
  // What is saved or played belongs to the settings on screen: a conversion
  // still waiting for its debounce runs first.
  const settled = async () => {
    if (timer !== 0) await convert();
    await converting;
    return state.result;
  };
  $('save-stream').addEventListener('click', async () => {
    const r = await settled();
    if (r && r.converted) download(await track(tool.stream()), baseName() + '.pcm', 'application/octet-stream');
  });
  $('save-preview').addEventListener('click', async () => {
    // Made when asked for: it is sixteen times the stream.
    const r = await settled();
    if (r && r.converted) download(await track(tool.preview()), baseName() + '-preview.wav', 'audio/wav');
  });
  $('save-copy').addEventListener('click', () => download(state.prepared, baseName() + '-16bit.wav', 'audio/wav'));

  // --- conversion --------------------------------------------------------

  let timer = 0;
  const later = () => { clearTimeout(timer); timer = setTimeout(convert, 150); };
  $('pitch').addEventListener('input', () => {
    // A PITCH typed by hand is no longer the wanted rate's.
    $('playback').value = '';
    $('table-rate').value = '';
    later();
  });
  // The chip's rates as presets (ntsc:N, as sonbit-pack's rate= takes
  // them): one sets the wanted rate, and so the PITCH.
  const tableHz = new Map();
  tool.tableRates().then((rates) => {
    for (const rate of rates) {
      const option = document.createElement('option');
      option.value = `${rate.table}:${rate.index}`;
      tableHz.set(option.value, rate.hz);
      option.textContent = `${rate.table.toUpperCase()} ${rate.index}: ${rate.hz.toFixed(1)} Hz (${rate.name})`;
      $('table-rate').append(option);
    }
    // A sample shown before the table came keeps its entry.
    const sample = currentSample();
    if (sample && sample.values['table-rate']) $('table-rate').value = sample.values['table-rate'];
  });
  $('table-rate').addEventListener('input', () => {
    if ($('table-rate').value === '') return;
    $('playback').value = String(tableHz.get($('table-rate').value));
    $('playback').dispatchEvent(new Event('input'));
  });
  $('offset').addEventListener('input', later);
  $('sample-label').addEventListener('input', () => { $('list-line').textContent = state.name ? listLine() : ''; });

  // --- the sample's span: frames, fades, normalising ---------------------

  // The span on screen, as sonbit-pack's keys take it; null where it is
  // the whole file as it is.
  const frameOf = (text) => (String(text).trim() === '' ? null : Math.max(0, Math.floor(Number(text))));
  function spanOf(values) {
    const span = { from: frameOf(values['span-from']) || 0, to: frameOf(values['span-to']),
      fadeIn: frameOf(values['fade-in']) || 0, fadeOut: frameOf(values['fade-out']) || 0,
      normalise: Boolean(values['span-normalise']) };
    const whole = span.from === 0 && span.to === null && span.fadeIn === 0 && span.fadeOut === 0 && !span.normalise;
    return whole ? null : span;
  }
  const spanOnScreen = () => spanOf(valuesOnScreen());
  // The file's first channel made the span's copy, which converts; the
  // whole file again once the span is cleared.
  let spanTimer = 0;
  async function applySpan() {
    spanTimer = 0;
    if (!state.file) return;
    const span = spanOnScreen();
    const bytes = new Uint8Array(await state.file.arrayBuffer());
    if (span === null) {
      $('span-info').textContent = '';
      if (state.spanned) {
        state.spanned = state.spanBytes = state.whole = null;
        await tool.closeWhole();
        await openBytes(bytes);
        convert();
      }
      return;
    }
    const made = await tool.prepareSpan(bytes.slice(), { channel: 0, ...span });
    if (made.error) {
      $('span-info').textContent = 'No such span: ' + made.error + '.';
      return;
    }
    // The plot's time axis is the whole file's, with the span's markers on
    // it; the view stays where it was.
    if (!state.whole) {
      const frames = await tool.openWhole(bytes);
      state.whole = frames > 0 ? { frames } : null;
    }
    state.spanned = span;
    state.spanBytes = made.wav.slice(); // kept, to open again after an abort
    const frames = (made.wav.length - 44) / 2;
    await openBytes(made.wav);
    $('span-info').textContent = `${frames} frames`;
    convert();
  }
  const spanSoon = () => { clearTimeout(spanTimer); spanTimer = setTimeout(() => track(applySpan()), 150); };
  for (const id of ['span-from', 'span-to', 'fade-in', 'fade-out', 'span-normalise']) $(id).addEventListener('input', spanSoon);
  // The span's ends in seconds too, of the file's own frames.
  function syncSeconds() {
    for (const [frames, seconds] of [['span-from', 'span-from-s'], ['span-to', 'span-to-s']]) {
      const n = frameOf($(frames).value);
      $(seconds).value = n === null || !state.fileRate ? '' : String(Number((n / state.fileRate).toFixed(6)));
    }
  }
  for (const id of ['span-from', 'span-to']) $(id).addEventListener('input', syncSeconds);
  for (const [seconds, frames] of [['span-from-s', 'span-from'], ['span-to-s', 'span-to']]) {
    $(seconds).addEventListener('input', () => {
      const t = $(seconds).value.trim();
      if (!state.fileRate || (t !== '' && !(Number(t) >= 0))) return;
      $(frames).value = t === '' ? '' : String(Math.round(Number(t) * state.fileRate));
      $(frames).dispatchEvent(new Event('input'));
    });
  }

  // One KEY=VALUE of a list line, the value a word of its own whatever was
  // typed: quoted where it holds a space, # or =; a quote or a line end,
  // which the format cannot hold, is refused with the reason.
  function listWord(key, value) {
    const text = String(value);
    if (/[\u0000-\u001f\u007f"]/.test(text))
      throw new Error(`${key} ${JSON.stringify(text)} holds a quote or a control character, which the list file cannot hold`);
    return /[\s#=]/.test(text) ? `${key}="${text}"` : `${key}=${text}`;
  }
  // The sonbit-pack list line of a sample's settings.
  function listLineOf(name, values) {
    if (sampleNameProblem(name)) throw new Error(`${name} ${sampleNameProblem(name)}`);
    const keys = [/[\s#"=]/.test(name) ? `"${name}"` : name];
    const label = String(values['sample-label'] ?? '').trim();
    if (label) keys.push(listWord('name', label));
    const span = spanOf(values);
    if (span) {
      if (span.from) keys.push(`from=${span.from}`);
      if (span.to !== null) keys.push(`to=${span.to}`);
      if (span.fadeIn) keys.push(`fade-in=${span.fadeIn}`);
      if (span.fadeOut) keys.push(`fade-out=${span.fadeOut}`);
      if (span.normalise) keys.push('normalise=yes');
    }
    const e = encodingOf(values, name);
    // A rate of the chip's table by its entry, which the registers name.
    if (values['table-rate']) keys.push(listWord('rate', values['table-rate']));
    else keys.push(listWord('pitch', e.pitch));
    if (String(e.offset).trim() !== '0') keys.push(listWord('offset', e.offset));
    if (e.encoder !== 'greedy') keys.push(listWord('encoder', e.encoder));
    if (e.gain !== 0) keys.push(listWord('gain', e.gain));
    if (e.lowpass !== null) keys.push(listWord('lowpass', e.lowpass));
    if (e.startIndex !== 32) keys.push(listWord('start-index', e.startIndex));
    if (e.endIndex !== null) keys.push(listWord('end-index', e.endIndex));
    if (e.loop) keys.push('loop=yes');
    if (e.trim) keys.push('trim=yes');
    return keys.join(' ');
  }
  for (const id of ['encoder', 'gain', 'gain-auto', 'lowpass', 'start-index', 'end-index', 'loop', 'trim'])
    $(id).addEventListener('input', later);
  $('gain').addEventListener('input', () => { $('gain-value').textContent = `${$('gain').value} dB`; });

  // A sample's encoding, as the tool takes it.
  function encodingOf(values, name) {
    const whole = (id, empty) => (String(values[id]).trim() === '' ? empty : Number(values[id]));
    return {
      pitch: values.pitch,
      offset: values.offset,
      encoder: values.encoder,
      gain: values['gain-auto'] ? 'auto' : Number(values.gain),
      lowpass: whole('lowpass', null),
      startIndex: whole('start-index', 32),
      endIndex: values.loop ? null : whole('end-index', null),
      loop: Boolean(values.loop),
      trim: Boolean(values.trim),
      name: name || null, // the file's own name in the advice
    };
  }
  const encodingOnScreen = () => encodingOf(valuesOnScreen(), state.name);
  const listLine = () => {
    try {
      return listLineOf(state.name, valuesOnScreen());
    } catch (error) {
      return error.message;
    }
  };
  // The nearest PITCH for the wanted rate.
  function pitchForWanted() {
    const wanted = Number($('playback').value);
    const rate = state.opened ? state.opened.sampleRate : 0;
    if (!(wanted > 0 && rate > 0)) return false;
    $('pitch').value = String(Math.max(1, Math.round(rate * 100 / wanted)));
    return true;
  }
  $('playback').addEventListener('input', (event) => {
    if (event.isTrusted) $('table-rate').value = '';
    if (pitchForWanted()) later();
  });

  // The answer of a run that aborted the module, as the tool would say it.
  // The file is opened again in the new module.
  const aborted = (error) => ({ lines: 'Read...\nFILE READ ERROR!\n',
    reason: `no memory for the conversion here (${error.message})`, converted: false, refused: false, frames: 0,
    samples: 0 });

  // The conversion in flight; a newer one makes its answer stale.
  let converting = Promise.resolve();
  let generation = 0;

  function convert() {
    clearTimeout(timer);
    timer = 0;
    if (!state.opened) return converting;
    const mine = ++generation;
    // Nothing of the last result stays on offer while this one is made.
    stop();
    state.result = null;
    for (const id of ['save-stream', 'save-preview', 'play']) $(id).disabled = true;
    const started = performance.now();
    // A conversion that takes a while says so.
    const slow = setTimeout(() => { if (mine === generation) $('converting').hidden = false; }, 250);
    converting = track((async () => {
      let r;
      const asked = encodingOnScreen();
      try {
        r = await tool.convertOpened(asked);
        // A setting out of its range is that field's error: marked there,
        // and the last good conversion made again, so the plot stays.
        if (r.outcome === BAD_ARGUMENT && fieldOf(r.reason)) {
          markField(fieldOf(r.reason), r.reason);
          if (lastGood && mine === generation) r = await tool.convertOpened(lastGood);
        } else {
          markField(null, '');
          lastGood = r.converted ? asked : lastGood;
        }
      } catch (error) {
        // A number the package refuses (not a whole number, out of range).
        if (error.argument && fieldOf(error.message)) {
          markField(fieldOf(error.message), error.message);
          r = lastGood ? await tool.convertOpened(lastGood).catch(aborted) : aborted(error);
        } else {
          r = aborted(error);
        }
      }
      if (mine !== generation) return; // settings changed again meanwhile
      clearTimeout(slow);
      $('converting').hidden = true;
      r.milliseconds = performance.now() - started;
      show(r);
    })());
    return converting;
  }

  // Which field a setting's refusal is about, by the library's reason.
  const BAD_ARGUMENT = 9;
  let lastGood = null;
  function fieldOf(reason) {
    const fields = [[/^(a start index|startIndex)/, 'start-index'],
      [/^(an end index|end index|endIndex|a stream of whole bytes|a loop ends)/, 'end-index'],
      [/^(a gain|gain)/, 'gain'], [/^an encoder/, 'encoder'], [/^lowpass/, 'lowpass'], [/^pitch/, 'pitch'],
      [/^offset/, 'offset']];
    for (const [pattern, id] of fields) if (pattern.test(reason)) return id;
    return null;
  }
  function markField(id, reason) {
    for (const field of ['start-index', 'end-index', 'gain', 'encoder', 'lowpass', 'pitch', 'offset']) {
      if (field === id) $(field).setAttribute('aria-invalid', 'true');
      else $(field).removeAttribute('aria-invalid');
    }
    $('field-error').textContent = id ? `${$(id).labels[0]?.textContent ?? id}: ${reason}` : '';
    $('field-error').hidden = !id;
    if (id) $(id).setAttribute('aria-describedby', 'field-error');
  }

  function show(r) {
    state.result = r;
    $('lines').textContent = r.lines;
    $('reason').textContent = r.reason ? `sonbit: ${state.name}: ${r.reason}` : '';
    const h = state.opened;
    const copy = state.spanned ? ' (the span\'s copy)' : state.prepared ? ' (prepared copy)' : '';
    if (h.isWav) {
      const kind = { 1: 'integer PCM', 3: 'float', 6: 'A-law', 7: 'mu-law', 65534: 'extensible' }[h.formatTag] ||
        'tag ' + h.formatTag;
      $('info').textContent = `${state.name}${copy}: ${state.size} bytes, ${h.channels} channel(s), ` +
        `${h.bitsPerSample} bits, ${kind}, ${h.sampleRate} Hz`;
    } else {
      $('info').textContent = `${state.name}: ${state.size} bytes: not a RIFF/WAVE file`;
    }
    $('rate').textContent = r.converted ? `${Number(r.outputRate.toFixed(2))} Hz` : '-';
    $('preview-rate').textContent = r.converted && r.previewRate !== Math.round(r.outputRate)
      ? `(the preview plays at ${r.previewRate} Hz, the most a WAV preview here holds)` : '';
    $('final-index').textContent = r.converted ? String(r.finalIndex) : '-';
    $('list-line').textContent = state.name ? listLine() : '';
    // The row of the sample on screen says what this conversion gave.
    const sample = currentSample();
    if (sample) {
      sample.summary = { converted: r.converted, line: r.line || r.lines.trim().split('\n').pop(),
        outputRate: r.outputRate, qualityDb: r.qualityDb, bytes: Math.ceil(r.samples / 8) };
      renderSet();
    }
    // The measure, and the greedy encoder's beside an optimal stream.
    const optimal = r.converted && $('encoder').value === 'optimal';
    $('quality').textContent = r.converted ? `${r.qualityDb.toFixed(2)} dB` : '-';
    $('greedy-quality').textContent = !optimal ? ''
      : r.encoderUsed === 'greedy' ? '(the greedy stream: the search measured no better at this gain)'
        : `(greedy at the same gain: ${r.greedyQualityDb.toFixed(2)} dB)`;
    $('encoded-info').textContent = r.converted
      ? [$('gain-auto').checked ? `gain found: ${r.gainDb.toFixed(2)} dB` : '',
        r.clipped ? `${r.clipped} samples clipped` : '',
        $('trim').checked ? `trimmed: ${r.trimmedStart} samples before, ${r.trimmedEnd} after` : '']
        .filter(Boolean).join('; ') : '';
    // The gain auto found, on the slider that shows the gain.
    if (r.converted && $('gain-auto').checked) {
      $('gain').value = String(r.gainDb);
      $('gain-value').textContent = `${r.gainDb.toFixed(2)} dB (auto)`;
    }
    $('c-choice').hidden = !optimal;
    if (!optimal && chosen() === 'c') document.querySelector('input[name=ab][value=b]').checked = true;
    $('save-stream').disabled = !r.converted;
    $('save-preview').disabled = !r.converted;
    $('play').disabled = !r.converted;
    $('prepare').hidden = !(h.preparable && (r.refused || r.flatSource)) && !state.prepared;
    // The channels are the chosen file's, kept while its copy converts.
    if (!state.prepared) fillChannels(h.isWav ? h.channels : 0);
    draw();
  }

  function fillChannels(count) {
    const select = $('channel');
    if (select.options.length === count + 1) return;
    select.length = 1;
    for (let c = 0; c < count; ++c) select.add(new Option(`channel ${c + 1}`, String(c)));
  }

  $('make-copy').addEventListener('click', () => track((async () => {
    if (!state.file) return;
    const made = await tool.prepareFile(new Uint8Array(await state.file.arrayBuffer()), Number($('channel').value),
      $('normalise').checked);
    if (made.error) {
      $('prepare-status').textContent = 'Cannot prepare it: ' + made.error + '.';
      return;
    }
    state.prepared = made.wav.slice(); // kept, to download, and to open again after an abort
    const bytes = made.wav.length; // before the bytes go to the tool
    await openBytes(made.wav);
    $('save-copy').disabled = false;
    $('prepare-status').textContent = `Prepared: ${bytes} bytes, converted below.`;
    state.view = null;
    await convert();
  })()));

  // --- plot --------------------------------------------------------------

  const canvas = $('plot');
  const context = canvas.getContext('2d');

  // The series as the tool numbers them, and their colours.
  const SOURCE = 0, RESAMPLED = 1, DECODED = 2, DRIFT = 3, ERROR = 4, GREEDY = 5;
  const traces = [[SOURCE, '#9ab'], [RESAMPLED, '#d80'], [ERROR, '#5a5'], [DECODED, '#06c'], [DRIFT, '#c03']];

  // Where a span's copy converts, the plot's time is the whole file's, and
  // the copy's series start at the span's first frame.
  const wholeMode = () => Boolean(state.spanned && state.whole && state.fileRate);
  // The file's frame at the plot's time 0: on the whole file's time axis,
  // or the span's own first frame where only its copy is plotted.
  const plotBase = () => (wholeMode() || !state.spanned ? 0 : state.spanned.from);
  const spanShift = () => (wholeMode() ? state.spanned.from / state.fileRate : 0);
  function duration() {
    const r = state.result;
    if (!(r && r.converted && state.opened.sampleRate)) return 0;
    return wholeMode() ? state.whole.frames / state.fileRate : r.frames / state.opened.sampleRate;
  }

  // One draw at a time; asked for again meanwhile, it runs once more after.
  let drawing = null;
  let drawAgain = false;
  function draw() {
    if (drawing) {
      drawAgain = true;
      return;
    }
    const started = performance.now();
    drawing = track(paint()).finally(() => {
      state.drawMs = performance.now() - started; // for the page's benchmark
      drawing = null;
      if (drawAgain) {
        drawAgain = false;
        draw();
      }
    });
  }

  // The lanes, top to bottom, each a series or two on the level axis of its
  // own, all on one time axis; a lane can be hidden.
  const lanes = [['lane-source', [0]], ['lane-resampled', [1]], ['lane-decoded', [3, 4]], ['lane-error', [2]]];
  for (const [id] of lanes) $(id).addEventListener('input', () => draw());

  async function paint() {
    const w = canvas.width, h = canvas.height;
    const total = duration();
    if (total > 0 && !state.view) state.view = [0, total];
    const view = state.view;
    const shown = lanes.filter(([id]) => $(id).checked);
    const wanted = new Set(shown.flatMap(([, indices]) => indices));
    // Every shown trace's columns first, so that a frame is drawn whole.
    const shift = spanShift();
    const columns = total > 0
      ? await Promise.all(traces.map(([series], i) => (!wanted.has(i) ? null
        : series === SOURCE && wholeMode() ? tool.wholeColumns(view[0], view[1], w)
          : tool.columns(series, view[0] - shift, view[1] - shift, w))))
      : [];
    context.fillStyle = '#fff';
    context.fillRect(0, 0, w, h);
    if (total <= 0 || duration() !== total) return;
    const [t0, t1] = view;
    context.font = '11px system-ui, sans-serif';
    const laneHeight = Math.floor(h / Math.max(1, shown.length));
    const levels = [0, 32768, 65535];
    for (const [lane, [, indices]] of shown.entries()) {
      const top = lane * laneHeight, bottom = top + laneHeight - 1;
      const levelY = (level) => bottom - 2 - (level / 65535) * (laneHeight - 5);
      context.strokeStyle = '#eee';
      for (const level of levels) {
        context.beginPath(); context.moveTo(0, levelY(level)); context.lineTo(w, levelY(level)); context.stroke();
      }
      if (lane > 0) {
        context.strokeStyle = '#bbb';
        context.beginPath(); context.moveTo(0, top + 0.5); context.lineTo(w, top + 0.5); context.stroke();
      }
      for (const i of indices) {
        // The lowest and highest value under each pixel column, from the
        // tool: the whole file at every zoom.
        const column = columns[i];
        if (!column) continue;
        context.strokeStyle = traces[i][1];
        context.beginPath();
        for (let x = 0; x < w; ++x) {
          const low = column[2 * x], high = column[2 * x + 1];
          if (low < 0) continue;
          context.moveTo(x + 0.5, levelY(low));
          context.lineTo(x + 0.5, Math.min(levelY(high), levelY(low) - 1));
        }
        context.stroke();
      }
      // The lane's level axis, in the stream's levels (0 to 65535).
      for (const level of levels) {
        const y = Math.min(bottom - 1, Math.max(top + (lane === 0 ? 26 : 12), levelY(level) + 4));
        context.fillStyle = 'rgba(255, 255, 255, 0.85)';
        context.fillRect(2, y - 10, 40, 13);
        context.fillStyle = '#555';
        context.fillText(String(level), 4, y);
      }
    }
    // A looped stream's end, where it joins its start again: marked on
    // every lane.
    const r = state.result;
    if (wholeMode()) drawMarkers(shown, laneHeight);
    if (state.selection && state.opened.sampleRate) {
      const x = (frame) => ((frame - plotBase()) / state.opened.sampleRate - t0) / (t1 - t0) * (w - 1);
      const left = Math.max(0, x(state.selection.from)), right = Math.min(w, x(state.selection.to));
      if (right > left) {
        context.fillStyle = 'rgba(0, 102, 204, 0.15)';
        context.fillRect(left, 0, right - left, h);
      }
    }
    if ($('loop').checked && r && r.converted && r.outputRate > 0) {
      const end = spanShift() + r.samples / r.outputRate;
      if (end >= t0 && end <= t1) {
        const x = Math.round((end - t0) / (t1 - t0) * (w - 1)) + 0.5;
        context.strokeStyle = '#000';
        context.setLineDash([4, 3]);
        context.beginPath(); context.moveTo(x, 0); context.lineTo(x, h); context.stroke();
        context.setLineDash([]);
        context.fillStyle = '#000';
        context.textAlign = 'right';
        context.fillText('loop', x - 3, h - 4);
        context.textAlign = 'left';
      }
    }
    // As many decimals as the span needs for the two ends to differ.
    const digits = Math.min(9, Math.max(3, Math.ceil(-Math.log10(t1 - t0)) + 2));
    state.labels = [`${t0.toFixed(digits)} s`, `${t1.toFixed(digits)} s`];
    context.fillStyle = '#444';
    context.fillText(state.labels[0], 4, 12);
    context.textAlign = 'right';
    context.fillText(state.labels[1], w - 4, 12);
    context.textAlign = 'left';
  }


  // The span's ends and fades, in the file's frames: as set, or as a drag
  // moves them.
  function markerFrames() {
    const span = state.spanned;
    const to = span.to === null ? state.whole.frames : Math.min(span.to, state.whole.frames);
    const marks = { from: span.from, to, fadeIn: span.from + span.fadeIn, fadeOut: to - span.fadeOut };
    return dragging ? { ...marks, [dragging.mark]: dragging.frame } : marks;
  }
  const frameX = (frame) => {
    const [t0, t1] = state.view;
    return (frame / state.fileRate - t0) / (t1 - t0) * (canvas.width - 1);
  };
  // The trim markers on every lane, the outside shaded; the fades' ramps
  // and handles on the source lane.
  function drawMarkers(shown, laneHeight) {
    const w = canvas.width, h = canvas.height;
    const m = markerFrames();
    const left = frameX(m.from), right = frameX(m.to);
    context.fillStyle = 'rgba(0, 0, 0, 0.08)';
    if (left > 0) context.fillRect(0, 0, Math.min(w, left), h);
    if (right < w) context.fillRect(Math.max(0, right), 0, w - Math.max(0, right), h);
    context.strokeStyle = '#222';
    context.lineWidth = 2;
    for (const x of [left, right]) {
      if (x < -1 || x > w + 1) continue;
      context.beginPath(); context.moveTo(x, 0); context.lineTo(x, h); context.stroke();
    }
    context.lineWidth = 1;
    context.fillStyle = '#222';
    if (left >= 0 && left <= w) context.fillText('start', left + 4, h - 4);
    if (right >= 0 && right <= w) { context.textAlign = 'right'; context.fillText('end', right - 4, h - 4); context.textAlign = 'left'; }
    const lane = shown.findIndex(([id]) => id === 'lane-source');
    if (lane < 0) return;
    const top = lane * laneHeight + 16, bottom = (lane + 1) * laneHeight - 3;
    const xs = [left, frameX(m.fadeIn), frameX(m.fadeOut), right];
    context.strokeStyle = '#a0a';
    context.beginPath();
    context.moveTo(xs[0], bottom); context.lineTo(xs[1], top); context.lineTo(xs[2], top); context.lineTo(xs[3], bottom);
    context.stroke();
    context.fillStyle = '#a0a';
    for (const x of [xs[1], xs[2]]) context.fillRect(x - 4, top - 4, 8, 8);
  }
  // Which marker lies under a point of the canvas, in CSS pixels.
  function markerAt(x, y) {
    if (!wholeMode() || !state.view) return null;
    const scale = canvas.width / canvas.clientWidth;
    const m = markerFrames();
    const near = (frame) => Math.abs(frameX(frame) / scale - x) <= 6;
    const shown = lanes.filter(([id]) => $(id).checked);
    const lane = shown.findIndex(([id]) => id === 'lane-source');
    const laneHeight = canvas.clientHeight / Math.max(1, shown.length);
    const handles = lane >= 0 && Math.abs(y - (lane * laneHeight + 16 / (canvas.height / canvas.clientHeight))) <= 8;
    if (handles && near(m.fadeIn)) return 'fadeIn';
    if (handles && near(m.fadeOut)) return 'fadeOut';
    if (near(m.from)) return 'from';
    if (near(m.to)) return 'to';
    return null;
  }
  const frameAtX = (x) => {
    const [t0, t1] = state.view;
    const t = t0 + (t1 - t0) * Math.min(Math.max(x, 0), canvas.clientWidth) / canvas.clientWidth;
    return Math.round(t * state.fileRate);
  };
  // Whole output bytes: eight samples of PITCH hundredths of a frame each.
  const wholeBytes = (length) => {
    const pitch = Number($('pitch').value) || 100;
    return Math.floor(Math.floor(length * 100 / pitch / 8) * 8 * pitch / 100);
  };
  // A dragged marker's place given to its field, which makes the span again.
  function dropMarker(mark, frame) {
    const m = markerFrames();
    const end = state.whole.frames;
    const field = { from: 'span-from', to: 'span-to', fadeIn: 'fade-in', fadeOut: 'fade-out' }[mark];
    if (mark === 'from') {
      const from = Math.min(Math.max(0, frame), m.to - 1);
      $('span-from').value = String(from);
      if ($('span-to').value.trim() !== '') $('span-to').value = String(from + Math.max(1, wholeBytes(m.to - from)));
    } else if (mark === 'to') {
      const length = wholeBytes(Math.min(end, Math.max(frame, m.from + 1)) - m.from);
      if (length <= 0) return;
      $('span-to').value = String(m.from + length);
    } else if (mark === 'fadeIn') {
      $('fade-in').value = String(Math.min(Math.max(0, frame - m.from), m.to - m.from));
    } else {
      $('fade-out').value = String(Math.min(Math.max(0, m.to - frame), m.to - m.from));
    }
    syncSeconds();
    $(field).dispatchEvent(new Event('input'));
  }
  let dragging = null; // a marker being dragged: which, and its frame

  function zoom(factor, centre) {
    const total = duration();
    if (!state.view || total <= 0) return;
    const [t0, t1] = state.view;
    const c = centre ?? (t0 + t1) / 2;
    const span = Math.min(total, Math.max(1e-4, (t1 - t0) * factor));
    const start = Math.min(Math.max(0, c - span / 2), total - span);
    state.view = [start, start + span];
    draw();
  }

  function pan(fraction) {
    const total = duration();
    if (!state.view) return;
    const [t0, t1] = state.view;
    const shift = (t1 - t0) * fraction;
    const start = Math.min(Math.max(0, t0 + shift), total - (t1 - t0));
    state.view = [start, start + (t1 - t0)];
    draw();
  }

  $('zoom-in').addEventListener('click', () => zoom(0.5));
  $('zoom-out').addEventListener('click', () => zoom(2));
  $('pan-left').addEventListener('click', () => pan(-0.25));
  $('pan-right').addEventListener('click', () => pan(0.25));
  $('zoom-all').addEventListener('click', () => { state.view = null; draw(); });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const [t0, t1] = state.view || [0, 0];
    zoom(e.deltaY < 0 ? 0.8 : 1.25, t0 + (t1 - t0) * e.offsetX / canvas.clientWidth);
  }, { passive: false });
  let dragFrom = null;
  let selectFrom = null; // a drag selects; with Shift, or the middle button, it pans
  canvas.addEventListener('pointerdown', (e) => {
    canvas.setPointerCapture(e.pointerId);
    const panning = e.shiftKey || e.button === 1;
    const mark = panning ? null : markerAt(e.offsetX, e.offsetY);
    if (mark) dragging = { mark, frame: markerFrames()[mark] };
    else if (panning) dragFrom = e.offsetX;
    else selectFrom = e.offsetX;
  });
  canvas.addEventListener('pointermove', (e) => {
    if (dragging) {
      dragging.frame = frameAtX(e.offsetX);
      draw();
      return;
    }
    // Over a marker, the pointer says it can be moved.
    canvas.style.cursor = markerAt(e.offsetX, e.offsetY) ? 'ew-resize' : '';
    if (dragFrom === null) return;
    pan((dragFrom - e.offsetX) / canvas.clientWidth);
    dragFrom = e.offsetX;
  });
  canvas.addEventListener('pointerup', (e) => {
    dragFrom = null;
    if (dragging) {
      const { mark } = dragging;
      dragging = null;
      dropMarker(mark, frameAtX(e.offsetX));
      return;
    }
    if (selectFrom === null || !state.view || !state.opened) return;
    const [t0, t1] = state.view;
    const at = (x) => t0 + (t1 - t0) * Math.min(Math.max(x, 0), canvas.clientWidth) / canvas.clientWidth;
    const rate = state.opened.sampleRate;
    const first = plotBase() + Math.round(Math.min(at(selectFrom), at(e.offsetX)) * rate);
    const length = wholeBytes(Math.round(Math.abs(at(e.offsetX) - at(selectFrom)) * rate));
    selectFrom = null;
    select(length > 0 ? { from: first, to: first + length } : null);
  });
  // The selection: frames of the file, in whole output bytes; it plays
  // (A, B or C) and can become the sample's span.
  function select(selection) {
    state.selection = selection;
    const rate = state.opened && state.opened.sampleRate;
    $('selection-info').textContent = selection && rate
      ? `selected: frames ${selection.from} to ${selection.to} (${((selection.to - selection.from) / rate).toFixed(3)} s)` : '';
    $('trim-selection').disabled = !selection;
    draw();
  }
  function trimToSelection() {
    const selection = state.selection;
    if (!selection) return;
    select(null);
    $('span-from').value = String(selection.from);
    $('span-to').value = String(selection.to);
    syncSeconds();
    $('span-to').dispatchEvent(new Event('input'));
  }
  $('trim-selection').addEventListener('click', trimToSelection);
  // The sample's start or end where the view starts or ends, in whole
  // output bytes from its start.
  function markView(end) {
    if (!state.view || !state.opened || !state.fileRate) return;
    const rate = state.opened.sampleRate;
    const at = plotBase() + Math.round(state.view[end] * rate);
    if (end === 0) {
      $('span-from').value = String(at);
    } else {
      const from = frameOf($('span-from').value) || 0;
      const length = wholeBytes(at - from);
      if (length <= 0) return;
      $('span-to').value = String(from + length);
    }
    syncSeconds();
    $(end === 0 ? 'span-from' : 'span-to').dispatchEvent(new Event('input'));
  }
  canvas.addEventListener('keydown', (e) => {
    const keys = { '+': () => zoom(0.5), '=': () => zoom(0.5), '-': () => zoom(2), ArrowLeft: () => pan(-0.25),
      ArrowRight: () => pan(0.25), '0': () => { state.view = null; draw(); } };
    if (keys[e.key]) { e.preventDefault(); keys[e.key](); }
  });

  // --- sound -------------------------------------------------------------

  // The whole series as sound, a million values at a time from the tool.
  async function buffer(which) {
    const r = state.result;
    const b = which !== 'a'; // B and C are streams
    const series = which === 'c' ? GREEDY : DECODED;
    const length = b ? r.samples : r.frames;
    const rate = b ? Number($('playback').value) || r.outputRate : state.opened.sampleRate;
    state.audio = state.audio || new AudioContext();
    const out = state.audio.createBuffer(1, Math.max(1, length), Math.min(768000, Math.max(3000, rate)));
    const data = out.getChannelData(0);
    for (let from = 0; from < length; from += 1 << 20)
      data.set(await tool.sound(b ? series : SOURCE, from, Math.min(1 << 20, length - from)), from);
    return out;
  }

  const playNames = { a: 'A: the source', b: 'B: the stream as played', c: "C: the greedy encoder's stream" };

  let playRequest = 0;
  async function play(which, at) {
    stop();
    const mine = ++playRequest;
    const r = await settled();
    if (!r || !r.converted) return;
    const sound = await track(buffer(which));
    if (mine !== playRequest || state.result !== r) return; // asked for something else meanwhile
    const node = (state.audio = state.audio || new AudioContext()).createBufferSource();
    node.buffer = sound;
    // A looped stream plays again and again, as the chip loops it: the join
    // is heard.
    node.connect(state.audio.destination);
    // A selection plays alone: its frames of the source, or the stream's
    // samples over the same time.
    const part = selectionPlayed(which, sound);
    node.loop = !part && which !== 'a' && $('loop').checked;
    const offset = Math.min((part ? part.start : 0) + (at || 0), node.buffer.duration);
    if (part) node.start(0, offset, Math.max(0, part.start + part.length - offset));
    else node.start(0, offset);
    state.playing = { node, which, startedAt: state.audio.currentTime - offset };
    $('playing').textContent = `Playing ${playNames[which]} (${(part ? part.length : node.buffer.duration).toFixed(1)} s` +
      `${part ? ', the selection' : ''}${node.loop ? ', looped' : ''})`;
    $('stop').disabled = false;
    node.onended = () => { if (state.playing && state.playing.node === node) stopped(); };
  }

  // Where the selection lies in what plays, in seconds of its buffer.
  function selectionPlayed(which, sound) {
    const selection = state.selection, r = state.result;
    if (!selection || !state.opened.sampleRate) return null;
    const rate = state.opened.sampleRate;
    const seriesBase = state.spanned ? state.spanned.from : 0; // the frame the open series start at
    const from = Math.max(0, selection.from - seriesBase) / rate, to = Math.max(0, selection.to - seriesBase) / rate;
    const scale = which === 'a' ? rate / sound.sampleRate : r.outputRate / sound.sampleRate;
    const start = Math.min(sound.duration, from * scale), end = Math.min(sound.duration, to * scale);
    return end > start ? { start, length: end - start } : null;
  }

  function stopped() {
    state.playing = null;
    $('playing').textContent = '';
    $('stop').disabled = true;
  }

  function stop() {
    ++playRequest;
    if (state.playing) {
      state.playing.node.onended = null;
      state.playing.node.stop();
      stopped();
    }
  }

  const chosen = () => document.querySelector('input[name=ab]:checked').value;
  $('play').addEventListener('click', () => play(chosen(), 0));
  $('stop').addEventListener('click', stop);
  for (const radio of document.querySelectorAll('input[name=ab]')) {
    // A/B: switching while playing goes on at the same moment in the other.
    radio.addEventListener('change', () => {
      if (state.playing) play(chosen(), state.audio.currentTime - state.playing.startedAt);
    });
  }

  // --- undo and redo of the settings ---------------------------------------

  // The settings on screen as one record; a change kept once the fields
  // rest for a moment, undone with Ctrl+Z and done again with Ctrl+Y.
  // Each sample has its own history (newSample).
  const snapshot = () => JSON.stringify(settingFields.map((id) => ($(id).type === 'checkbox' ? $(id).checked : $(id).value)));
  history = { done: [snapshot()], undone: [], timer: 0, restoring: false };
  const remember = () => {
    clearTimeout(history.timer);
    history.timer = setTimeout(() => {
      const now = snapshot();
      if (now !== history.done[history.done.length - 1]) {
        history.done.push(now);
        history.undone = [];
      }
    }, 400);
  };
  for (const id of settingFields) {
    $(id).addEventListener('input', () => {
      saveSoon();
      if (!history.restoring) remember();
    });
  }
  function restore(record) {
    const values = JSON.parse(record);
    history.restoring = true;
    for (const [i, id] of settingFields.entries()) {
      const field = $(id);
      const changed = field.type === 'checkbox' ? field.checked !== values[i] : field.value !== values[i];
      if (!changed) continue;
      if (field.type === 'checkbox') field.checked = values[i];
      else field.value = values[i];
      field.dispatchEvent(new Event('input'));
    }
    history.restoring = false;
  }
  const undo = () => {
    if (history.done.length < 2) return;
    history.undone.push(history.done.pop());
    restore(history.done[history.done.length - 1]);
  };
  const redo = () => {
    if (!history.undone.length) return;
    history.done.push(history.undone.pop());
    restore(history.done[history.done.length - 1]);
  };
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const key = e.key.toLowerCase();
    if (key === 'z' && !e.shiftKey) { e.preventDefault(); clearTimeout(history.timer); undo(); }
    else if (key === 'y' || (key === 'z' && e.shiftKey)) { e.preventDefault(); redo(); }
  });
  state.history = () => history; // for the browser test

  // Keys for the whole page, where no field is being typed in; the list of
  // them one key away.
  const showKeys = (show) => {
    $('keys').hidden = !show;
    $('show-keys').setAttribute('aria-expanded', String(show));
  };
  $('show-keys').addEventListener('click', () => showKeys($('keys').hidden));
  document.addEventListener('keydown', (e) => {
    const target = e.target;
    const typing = target instanceof HTMLInputElement && target.type !== 'checkbox' && target.type !== 'radio' ||
      target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement;
    if (typing || e.ctrlKey || e.metaKey || e.altKey || target === canvas) return;
    const pick = (value) => {
      const radio = document.querySelector(`input[name=ab][value=${value}]`);
      if (radio && !radio.closest('[hidden]')) { radio.checked = true; radio.dispatchEvent(new Event('change')); }
    };
    const keys = {
      ' ': () => (state.playing ? stop() : play(chosen(), 0)),
      a: () => pick('a'), b: () => pick('b'), c: () => pick('c'),
      '+': () => zoom(0.5), '=': () => zoom(0.5), '-': () => zoom(2), ArrowLeft: () => pan(-0.25),
      ArrowRight: () => pan(0.25), '0': () => { state.view = null; draw(); },
      l: () => { $('loop').checked = !$('loop').checked; $('loop').dispatchEvent(new Event('input')); },
      n: () => { if (state.current + 1 < state.samples.length) track(showSample(state.current + 1)); },
      p: () => { if (state.current > 0) track(showSample(state.current - 1)); },
      '[': () => markView(0), ']': () => markView(1),
      t: trimToSelection, Escape: () => select(null),
      '?': () => showKeys($('keys').hidden),
    };
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (keys[key]) {
      e.preventDefault();
      keys[key]();
    }
  });

  await restoreSet();
  document.body.dataset.ready = 'yes';
})();
