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

  // The page's audio, running: a context made before the user's first
  // gesture starts suspended, and a play is such a gesture.
  function audioContext() {
    state.audio = state.audio || new AudioContext();
    if (state.audio.state === 'suspended') state.audio.resume();
    return state.audio;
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
    const node = audioContext().createBufferSource();
    node.buffer = sound;
    // A looped stream plays again and again, as the chip loops it: the join
    // is heard.
    node.connect(state.audio.destination);
    // A selection plays alone: its frames of the source, or the stream's
    // samples over the same time.
    const part = selectionPlayed(which, sound);
    node.loop = !part && which !== 'a' && ($('loop').checked || state.piece?.which === 'loop');
    const offset = Math.min((part ? part.start : 0) + (at || 0), node.buffer.duration);
    if (part) node.start(0, offset, Math.max(0, part.start + part.length - offset));
    else node.start(0, offset);
    // Where what plays lies on the plot's time axis, at the audio clock's
    // now: the buffer's time (looped where it loops), at the rate it holds.
    const perBufferSecond = which === 'a' ? 1 : sound.sampleRate / r.outputRate;
    const startedAt = state.audio.currentTime - offset;
    const duration = node.buffer.duration;
    state.playing = { node, which, startedAt,
      timeAt: (now) => spanShift() + (node.loop ? (now - startedAt) % duration : now - startedAt) * perBufferSecond };
    $('playing').textContent = `Playing ${playNames[which]} (${(part ? part.length : node.buffer.duration).toFixed(1)} s` +
      `${part ? ', the selection' : ''}${node.loop ? ', looped' : ''})`;
    $('stop').disabled = false;
    node.onended = () => { if (state.playing && state.playing.node === node) stopped(); };
    followCursor();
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
    for (const button of $('note-row').children) button.setAttribute('aria-pressed', 'false');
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

  // --- note keys ---------------------------------------------------------

  // The stream at the chip's 16 rates of a region, as a tracker plays a
  // sample from the keyboard: Z to M the lower row (S, D, G, H and J
  // between), then Q, 2, W, 3; the slowest rate first. The stream is
  // decoded once for each conversion, and each key plays that at its rate
  // (a playback rate over the buffer's own): nothing converts again.
  const NOTE_KEYS = ['z', 's', 'x', 'd', 'c', 'v', 'g', 'b', 'h', 'n', 'j', 'm', 'q', '2', 'w', '3'];
  const SHARP_KEYS = new Set(['s', 'd', 'g', 'h', 'j', '2', '3']);
  let allTableRates = [];
  let noteRates = [];
  function renderNoteKeys() {
    const region = $('note-region').value;
    noteRates = allTableRates.filter((rate) => rate.table === region).sort((a, b) => a.index - b.index);
    const row = $('note-row');
    row.textContent = '';
    for (const [i, rate] of noteRates.entries()) {
      const key = NOTE_KEYS[i];
      const button = Object.assign(document.createElement('button'), { type: 'button',
        className: SHARP_KEYS.has(key) ? 'note-key sharp' : 'note-key',
        title: `${rate.table.toUpperCase()} ${rate.index}: ${rate.hz.toFixed(1)} Hz (${rate.name})` });
      button.dataset.key = key;
      button.setAttribute('aria-pressed', 'false');
      const name = document.createElement('b');
      name.textContent = key.toUpperCase();
      button.append(name, ` ${rate.index}: ${Math.round(rate.hz)} Hz`);
      button.addEventListener('click', () => playNote(i));
      row.append(button);
    }
  }
  tool.tableRates().then((rates) => {
    allTableRates = rates;
    renderNoteKeys();
  });
  $('note-region').addEventListener('input', renderNoteKeys);
  // The region follows the chip's rate chosen for the sample.
  $('table-rate').addEventListener('input', () => {
    const region = $('table-rate').value.split(':')[0];
    if (region && region !== $('note-region').value) {
      $('note-region').value = region;
      renderNoteKeys();
    }
  });

  let noteSound = null; // { result, buffer }: the stream of that conversion, decoded
  async function playNote(i) {
    stop();
    const mine = ++playRequest;
    const rate = noteRates[i];
    const r = await settled();
    if (!rate || !r || !r.converted || !r.samples) return;
    if (!noteSound || noteSound.result !== r) {
      const audio = (state.audio = state.audio || new AudioContext());
      const out = audio.createBuffer(1, r.samples, Math.min(768000, Math.max(3000, r.outputRate)));
      const data = out.getChannelData(0);
      for (let from = 0; from < r.samples; from += 1 << 20)
        data.set(await track(tool.sound(DECODED, from, Math.min(1 << 20, r.samples - from))), from);
      noteSound = { result: r, buffer: out };
    }
    if (mine !== playRequest || state.result !== r) return; // asked for something else meanwhile
    const node = audioContext().createBufferSource();
    node.buffer = noteSound.buffer;
    node.playbackRate.value = rate.hz / noteSound.buffer.sampleRate;
    node.loop = $('loop').checked;
    node.connect(state.audio.destination);
    node.start(0, 0);
    const key = NOTE_KEYS[i];
    const startedAt = state.audio.currentTime;
    const buffer = noteSound.buffer;
    const speed = node.playbackRate.value;
    state.playing = { node, which: 'note', key, hz: rate.hz, startedAt,
      timeAt: (now) => {
        const played = (now - startedAt) * speed; // seconds of the buffer
        return spanShift() + (node.loop ? played % buffer.duration : played) * buffer.sampleRate / r.outputRate;
      } };
    $('playing').textContent = `Playing the stream at ${rate.table.toUpperCase()} ${rate.index}, ` +
      `${rate.hz.toFixed(1)} Hz (key ${key.toUpperCase()}${node.loop ? ', looped' : ''})`;
    for (const button of $('note-row').children) button.setAttribute('aria-pressed', String(button.dataset.key === key));
    $('stop').disabled = false;
    node.onended = () => { if (state.playing && state.playing.node === node) stopped(); };
    followCursor();
  }
