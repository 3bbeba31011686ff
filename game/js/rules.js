// The game's rules run in logic.wasm (built from C). This wrapper feeds it
// input and time, and exposes what it leaves in its memory.

import { fetchBytes } from './data.js';

export const Kind = Object.freeze({ ORB: 1, SHARD: 2 });
export const Event = Object.freeze({ COLLECT: 1, HIT: 2, WAVE: 3, OVER: 4, MISS: 5 });
export const State = Object.freeze({ IDLE: 0, PLAYING: 1, OVER: 2 });

const PACK_ERRORS = [
  '',
  'wrong size',
  'not a level pack',
  'unknown version',
  'bad wave count',
  'truncated',
  'checksum mismatch',
  'bad wave record',
];

const ENTITY_WORDS = 8; // x, y, vx, vy, r, angle, spin, kind
const EVENT_WORDS = 4; // kind, x, y, value

export class Rules {
  static async load(url) {
    let instance;
    try {
      ({ instance } = await WebAssembly.instantiateStreaming(fetch(url), {}));
    } catch (streamingError) {
      // Some web views cannot compile while streaming; fall back to bytes.
      const bytes = await fetchBytes(url);
      ({ instance } = await WebAssembly.instantiate(bytes, {}));
    }
    return new Rules(instance.exports);
  }

  constructor(exports) {
    this.wasm = exports;
    this.capacity = exports.entity_capacity();
    this.width = exports.field_width();
    this.height = exports.field_height();
    this.views = null;
  }

  // Typed-array views go stale if the memory ever grows, so they are
  // rebuilt whenever the buffer object changes.
  mapped() {
    const buffer = this.wasm.memory.buffer;
    if (!this.views || this.views.buffer !== buffer) {
      const entities = this.wasm.entity_buffer();
      const events = this.wasm.event_buffer();
      this.views = {
        buffer,
        f32: new Float32Array(buffer, entities, this.capacity * ENTITY_WORDS),
        u32: new Uint32Array(buffer, entities, this.capacity * ENTITY_WORDS),
        evF32: new Float32Array(buffer, events, 32 * EVENT_WORDS),
        evU32: new Uint32Array(buffer, events, 32 * EVENT_WORDS),
      };
    }
    return this.views;
  }

  loadPack(bytes) {
    const data = new Uint8Array(bytes);
    if (data.length > this.wasm.pack_capacity()) throw new Error('level pack: too large');
    new Uint8Array(this.wasm.memory.buffer, this.wasm.pack_buffer(), data.length).set(data);
    const result = this.wasm.load_pack(data.length);
    if (result < 0) throw new Error(`level pack: ${PACK_ERRORS[-result] || 'rejected'}`);
    return result;
  }

  configure(config) {
    const p = config.player;
    this.wasm.configure(p.lives, p.speed, p.radius, p.invulnerableMs, config.comboWindowMs);
  }

  reset(seed, demo) {
    this.wasm.game_reset(seed >>> 0, demo ? 1 : 0);
  }

  setKeys(x, y) {
    this.wasm.set_keys(x, y);
  }

  setPointer(x, y, active) {
    this.wasm.set_pointer(x, y, active ? 1 : 0);
  }

  // Advances the world and returns its events as plain objects.
  step(ms) {
    const count = this.wasm.game_step(ms);
    const out = [];
    if (count === 0) return out;
    const { evF32, evU32 } = this.mapped();
    for (let i = 0; i < count; i++) {
      const o = i * EVENT_WORDS;
      out.push({ kind: evU32[o], x: evF32[o + 1], y: evF32[o + 2], value: evU32[o + 3] });
    }
    return out;
  }

  forEachEntity(visit) {
    const { f32, u32 } = this.mapped();
    for (let i = 0; i < this.capacity; i++) {
      const o = i * ENTITY_WORDS;
      const kind = u32[o + 7];
      if (kind === 0) continue;
      visit(kind, f32[o], f32[o + 1], f32[o + 4], f32[o + 5], f32[o + 3]);
    }
  }

  get state() { return this.wasm.state(); }
  get score() { return this.wasm.score(); }
  get lives() { return this.wasm.lives(); }
  get combo() { return this.wasm.combo(); }
  get comboLeft() { return this.wasm.combo_left(); }
  get bestCombo() { return this.wasm.best_combo(); }
  get orbsCaught() { return this.wasm.orbs_caught(); }
  get waveIndex() { return this.wasm.wave_index(); }
  get waveLoop() { return this.wasm.wave_loop(); }
  get waveTint() { return this.wasm.wave_tint(); }
  get waveProgress() { return this.wasm.wave_progress(); }
  get invulnerable() { return this.wasm.invulnerable(); }
  get playerX() { return this.wasm.player_x(); }
  get playerY() { return this.wasm.player_y(); }
  get playerVx() { return this.wasm.player_vx(); }
}
