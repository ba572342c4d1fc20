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
