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

  // Keys for the whole page, where no field is being typed in (the plot
  // with focus too: a drag to select gives it focus, and Space, T and Esc
  // act on what was just selected); the list of them one key away.
  const showKeys = (show) => {
    $('keys').hidden = !show;
    $('show-keys').setAttribute('aria-expanded', String(show));
  };
  $('show-keys').addEventListener('click', () => showKeys($('keys').hidden));
  document.addEventListener('keydown', (e) => {
    const target = e.target;
    const typing = target instanceof HTMLInputElement && target.type !== 'checkbox' && target.type !== 'radio' ||
      target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement;
    if (typing || e.ctrlKey || e.metaKey || e.altKey) return;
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
      k: () => { $('note-keys').checked = !$('note-keys').checked; },
    };
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    // With the note keys on, their keys play notes (B, C and N among
    // them), and Esc ends them.
    if ($('note-keys').checked && (NOTE_KEYS.includes(key) || key === 'Escape')) {
      e.preventDefault();
      if (e.repeat) return; // a held key plays its note once
      if (key === 'Escape') {
        stop();
        $('note-keys').checked = false;
      } else if (NOTE_KEYS.indexOf(key) < noteRates.length) {
        playNote(NOTE_KEYS.indexOf(key));
      }
      return;
    }
    if (keys[key]) {
      e.preventDefault();
      keys[key]();
    }
  });

  await restoreSet();
  document.body.dataset.ready = 'yes';
