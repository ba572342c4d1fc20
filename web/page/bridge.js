  // The Worker bridge: the tool's two Workers (the sample on screen's, and
  // one for the work beside it), started from blobs as a page opened from
  // file:// may, or on the page's thread where none starts; the tool's calls
  // as promises; the work in flight, for the browser test.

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
    convertible: (bytes) => call('convertible', [bytes], [bytes.buffer]),
    prepareSpan: (bytes, settings) => call('prepareSpan', [bytes, settings], [bytes.buffer]),
    summarise: (bytes, span, settings, wantedHz, prepared) =>
      background('summarise', [bytes, span, settings, wantedHz, prepared], [bytes.buffer]),
    splitPieces: (bytes, settings, wantedHz, prepared) =>
      background('splitPieces', [bytes, settings, wantedHz, prepared], [bytes.buffer]),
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
