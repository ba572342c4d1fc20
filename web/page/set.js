  // --- the set of samples -------------------------------------------------

  // Each sample keeps its file, its settings (the fields below, by id), its
  // undo history and what its last conversion gave; the one on screen is
  // state.current.
  const settingFields = ['pitch', 'playback', 'table-rate', 'offset', 'encoder', 'gain', 'gain-auto', 'lowpass',
    'start-index', 'end-index', 'loop', 'trim', 'span-from', 'span-to', 'fade-in', 'fade-out', 'span-normalise',
    'sample-label', 'prepared-channel', 'prepared-normalise', 'smpl-split', 'output', 'centre', 'exact-rate'];
  // The frames of a span and the label belong to their file: no other
  // sample takes them.
  const spanFields = ['span-from', 'span-to', 'fade-in', 'fade-out', 'sample-label', 'prepared-channel',
    'prepared-normalise', 'smpl-split'];
  // The fields a record made before they were offered lacks, as their
  // default: what the row's list line says without them.
  const settingDefaults = { output: 'linear', centre: false, 'exact-rate': false };
  // The file's own fields as a new sample starts them: empty, switches off.
  const fileFieldsCleared = () => Object.fromEntries(spanFields.map((id) => [id, $(id).type === 'checkbox' ? false : '']));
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
    state.piece = state.split = null;
    $('split-info').textContent = '';
    state.selection = null;
    $('selection-info').textContent = '';
    $('trim-selection').disabled = true;
    track(tool.closeWhole());
    // A file's own fields that an older record lacks start cleared, not as
    // the last sample left them.
    showValues({ ...settingDefaults, ...fileFieldsCleared(), ...sample.values });
    history = sample.history;
    if (!history.done.length) history.done.push(snapshot());
    $('span-info').textContent = '';
    $('save-copy').disabled = true;
    $('prepare-status').textContent = '';
    $('channel').length = 1;
    renderSet();
    await openBytes(new Uint8Array(await sample.file.arrayBuffer()));
    state.fileRate = state.opened && state.opened.isWav ? state.opened.sampleRate : 0;
    state.smpl = state.opened ? state.opened.smplLoop : null; // the file's own, kept for its copies
    state.view = null;
    // A wanted rate, kept or carried over from another file, gives this
    // file's PITCH.
    if ($('playback').value !== '') pitchForWanted();
    syncSeconds();
    // A row prepared before is prepared again, as its export is.
    const prepared = preparedOf(sample.values);
    if (prepared && state.opened) {
      fillChannels(state.opened.isWav ? state.opened.channels : 0);
      $('channel').value = String(prepared.channel);
      $('normalise').checked = prepared.normalise;
      await makeCopy();
      return;
    }
    if (spanOnScreen()) await applySpan();
    else convert();
  }

  // Files opened or dropped: WAV files join the set (one of a name the set
  // has already is read again, in its place, keeping its settings); a
  // project file's samples join it with theirs. Shown: a project's current
  // sample, else the first file added that the tool takes as it is (the
  // first added where it takes none), not a refused one opened last.
  async function addFiles(files) {
    let shown = -1;
    const added = [];
    const notes = [];
    for (const file of files) {
      const head = new Uint8Array(await file.slice(0, 4).arrayBuffer());
      if (head[0] === 0x50 && head[1] === 0x4b && /\.zip$/i.test(file.name)) {
        const current = await openProject(file, notes);
        if (current >= 0) shown = current;
        continue;
      }
      const problem = sampleNameProblem(file.name);
      if (problem) {
        notes.push(`${file.name} ${problem}.`);
        continue;
      }
      added.push(addSample(file.name, file, null));
    }
    if (shown < 0 && added.length > 0) {
      shown = added[0];
      for (const index of added.length > 1 ? added : []) {
        if (await tool.convertible(new Uint8Array(await state.samples[index].file.arrayBuffer()))) {
          shown = index;
          break;
        }
      }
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
    const carried = values || { ...valuesOnScreen(), ...fileFieldsCleared() };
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
    state.result = state.opened = state.file = state.smpl = null;
    state.name = '';
    for (const id of ['lines', 'reason', 'list-line', 'span-info']) $(id).textContent = '';
    $('info').textContent = 'No file yet.';
    for (const id of ['save-stream', 'save-preview', 'play']) $(id).disabled = true;
    draw();
  }

  // The list on the side: one row a sample, with what its conversion gave.
  function renderSet() {
    staleRows.clear();
    const body = $('set-rows');
    body.textContent = '';
    for (const [i, sample] of state.samples.entries()) fillRow(body.insertRow(), i, sample);
    $('set-count').textContent = state.samples.length === 1 ? '1 sample' : `${state.samples.length} samples`;
    $('export-set').disabled = $('export-layout').disabled = $('save-project').disabled =
      $('apply-checked').disabled = !state.samples.length;
  }
  // The rows whose summaries came in, made again where they stand a few
  // times a second: a table of thousands is laid out once for many rows,
  // not redrawn, nor laid out, for each.
  const staleRows = new Set();
  function renderRowSoon(sample) {
    if (staleRows.size === 0)
      track(new Promise((resolve) => setTimeout(() => {
        renderStaleRows();
        resolve();
      }, 250)));
    staleRows.add(sample);
  }
  function renderStaleRows() {
    const body = $('set-rows');
    if (body.rows.length !== state.samples.length) return renderSet();
    // Only the cells a summary fills change, in place: the row's buttons
    // stay the nodes they were, so a click on one is never lost.
    for (const sample of staleRows) {
      const i = state.samples.indexOf(sample);
      if (i < 0) continue;
      const made = document.createElement('tr');
      fillRow(made, i, sample);
      const row = body.rows[i];
      for (let c = 2; c <= 5; ++c) {
        row.cells[c].textContent = made.cells[c].textContent;
        row.cells[c].className = made.cells[c].className;
      }
    }
    staleRows.clear();
  }
  function fillRow(row, i, sample) {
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
    // The chip's limits before export: a row too long for its length
    // register, where the registers are asked for.
    // A row split at its smpl loop shows its two parts.
    const parts = s && s.converted ? (s.pieces ? s.pieces.map((piece) => piece.bytes) : [s.bytes]) : [];
    const over = parts.map((bytes) => overLength(bytes)).find(Boolean) || '';
    const cells = !s ? ['', '', '', 'waiting'] : s.error || !s.converted
      ? ['', '', '', s.error || s.line]
      : [parts.join(' + '), `${Math.round(s.outputRate)} Hz`, `${s.qualityDb.toFixed(1)} dB`, over || 'ok'];
    for (const text of cells) row.insertCell().textContent = text;
    row.cells[5].className = s && (s.error || !s.converted || over) ? 'failed' : '';
    const remove = Object.assign(document.createElement('button'), { type: 'button', textContent: '\u00d7',
      className: 'remove' });
    remove.setAttribute('aria-label', `Remove ${sample.name} from the set`);
    remove.addEventListener('click', () => removeSample(i));
    row.insertCell().append(remove);
  }

  // Each sample not on screen converted in turn, with its own settings;
  // the bar shows how far the set has got.
  let summarising = null;
  const SUMMARY_BATCH = 32;
  function refreshSummaries() {
    if (summarising) return summarising.then(() => refreshSummaries());
    summarising = track((async () => {
      const waiting = () => state.samples.filter((sample, i) => !sample.summary && i !== state.current);
      const total = waiting().length;
      let done = 0;
      const bar = $('set-progress');
      // A few asked at once: the worker makes them in turn while the page
      // draws, rather than one round trip (and one frame) a row.
      for (let batch; (batch = waiting().slice(0, SUMMARY_BATCH)).length;) {
        bar.hidden = false;
        bar.max = total;
        bar.value = done;
        await Promise.all(batch.map(async (next) => {
          const bytes = new Uint8Array(await next.file.arrayBuffer());
          const values = next.values;
          const split = values['smpl-split'] ? await tool.splitPieces(bytes.slice(), encodingOf(values, next.name),
            wantedHzOf(values), preparedOf(values)).catch((error) => ({ error: error.message })) : null;
          next.summary = split || await tool.summarise(bytes, spanOf(values), encodingOf(values, next.name),
            wantedHzOf(values), preparedOf(values))
            .catch((error) => ({ error: error.message }));
          // Settings changed meanwhile: made again.
          if (next.values !== values) next.summary = null;
          ++done;
          renderRowSoon(next);
        }));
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
