// Sound effects. Browsers only let a page start audio after the player has
// pressed a key or clicked, so the WAV bytes are fetched at boot and decoded
// once the first gesture creates the audio context.

import { fetchBytes } from './data.js';

export class Sound {
  constructor(files) {
    this.files = files;
    this.bytes = new Map();
    this.buffers = new Map();
    this.pending = new Map();
    this.context = null;
    this.muted = false;
  }

  async preload() {
    await Promise.all(Object.entries(this.files).map(async ([name, url]) => {
      this.bytes.set(name, await fetchBytes(url));
    }));
  }

  // Call from a key or pointer handler.
  unlock() {
    if (this.context) {
      if (this.context.state === 'suspended') this.context.resume();
      return;
    }
    const AudioContextType = window.AudioContext || window.webkitAudioContext;
    if (!AudioContextType) return;
    this.context = new AudioContextType();
    for (const [name, bytes] of this.bytes) {
      // decodeAudioData detaches its input, so hand it a copy.
      const decoding = this.context.decodeAudioData(bytes.slice(0)).then(
        (buffer) => { this.buffers.set(name, buffer); },
        (error) => { console.warn(`sound ${name}: ${error}`); });
      this.pending.set(name, decoding);
    }
  }

  play(name, volume = 1, rate = 1) {
    if (this.muted || !this.context) return;
    const buffer = this.buffers.get(name);
    if (buffer) {
      this.start(buffer, volume, rate);
      return;
    }
    // The very first sound can arrive before decoding has finished; play it
    // late only if it would still match what is on screen.
    const asked = performance.now();
    this.pending.get(name)?.then(() => {
      const ready = this.buffers.get(name);
      if (ready && !this.muted && performance.now() - asked < 250) this.start(ready, volume, rate);
    });
  }

  start(buffer, volume, rate) {
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.playbackRate.value = rate;
    const gain = this.context.createGain();
    gain.gain.value = volume;
    source.connect(gain).connect(this.context.destination);
    source.start();
  }
}
