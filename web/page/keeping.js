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
    'prepared-channel': /^(-1|\d{1,5})?$/,
    output: /^(linear|chip)$/,
    'gain-auto': 'boolean', loop: 'boolean', trim: 'boolean', 'span-normalise': 'boolean', 'prepared-normalise': 'boolean',
    'smpl-split': 'boolean', centre: 'boolean', 'exact-rate': 'boolean',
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
        { ...valuesOnScreen(), ...fileFieldsCleared(), ...settings });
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
  // A split row's piece downloads as the part it is.
  const baseName = () => state.name.replace(/\.wav$/i, '') + (state.piece ? `_${state.piece.which}` : '');
  // What is saved or played belongs to the settings on screen: a conversion
  // still waiting for its debounce runs first.
  const settled = async () => {
    if (timer !== 0) await convert();
    await converting;
    return state.result;
  };
  state.streamBytes = () => tool.stream(); // for the browser test: what "Download the stream" gives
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
