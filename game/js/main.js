// VANTORIX: fly the glider, catch the gold orbs, dodge the shards.
// Boot loads every piece of content, then one requestAnimationFrame loop
// drives the screens: title (with an attract run behind it), playing,
// paused and game over.

import { fetchBytes, fetchJson, loadImage, readWaveNames } from './data.js';
import { Rules, Event, Kind, State } from './rules.js';
import { Sound } from './sound.js';
import { Input } from './input.js';
import { Effects } from './effects.js';
import { Renderer, font } from './render.js';

const notice = document.getElementById('notice');
const noticeText = document.getElementById('notice-text');

// Storage can be unavailable (private modes, a locked-down web view); the game
// then simply forgets between runs.
function readStored(key, fallback) {
  try {
    const value = window.localStorage.getItem(key);
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

function writeStored(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch {
    // Nothing to do: the value lives until the page closes.
  }
}

async function boot() {
  const config = await fetchJson('data/config.json');
  const files = config.files;
  const sound = new Sound(files.sounds);
  const [rules, pack, sheet] = await Promise.all([
    Rules.load(files.rules),
    fetchBytes(files.levels),
    loadImage(files.sprites),
    sound.preload(),
    document.fonts.load(font(32)),
  ]);
  rules.configure(config);
  rules.loadPack(pack);
  const waveNames = readWaveNames(pack);
  return { config, rules, sheet, sound, waveNames };
}

function start({ config, rules, sheet, sound, waveNames }) {
  const canvas = document.getElementById('screen');
  const renderer = new Renderer(canvas, sheet, config, rules.width, rules.height);
  const effects = new Effects();
  const input = new Input(canvas, (x, y) => renderer.toField(x, y));
  const keys = config.storage;

  sound.muted = readStored(keys.muted, '0') === '1';
  const scene = {
    mode: 'title',
    title: config.title,
    tagline: config.tagline,
    controls: config.controls,
    waveNames,
    rules,
    effects,
    high: Number.parseInt(readStored(keys.highScore, '0'), 10) || 0,
    muted: sound.muted,
    summary: null,
    canRestart: false,
    time: 0,
  };
  let overAt = 0;
  let shownWave = -1;

  const colors = config.colors;

  function beginDemo() {
    effects.clear();
    rules.reset(0x5eed1234, true);
    scene.mode = 'title';
    canvas.classList.remove('playing');
  }

  function beginGame() {
    effects.clear();
    rules.reset((Date.now() ^ (Math.random() * 0x7fffffff)) >>> 0 || 1, false);
    scene.mode = 'playing';
    shownWave = -1;
    canvas.classList.add('playing');
    sound.play('wave', 0.6);
  }

  function togglePause() {
    if (scene.mode === 'playing') scene.mode = 'paused';
    else if (scene.mode === 'paused') scene.mode = 'playing';
  }

  input.onGesture = () => sound.unlock();
  input.onAction = (code) => {
    if (code === 'KeyM') {
      sound.muted = scene.muted = !sound.muted;
      writeStored(keys.muted, sound.muted ? '1' : '0');
      return;
    }
    if (code === 'KeyP' || code === 'Escape') {
      togglePause();
      return;
    }
    const go = code === 'Space' || code === 'Enter' || code === 'Pointer';
    if (!go) return;
    if (scene.mode === 'title' || (scene.mode === 'over' && scene.canRestart)) beginGame();
    else if (scene.mode === 'paused') scene.mode = 'playing';
  };
  const pauseIfPlaying = () => {
    if (scene.mode === 'playing') scene.mode = 'paused';
  };
  window.addEventListener('blur', pauseIfPlaying);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) pauseIfPlaying();
  });

  // The title screen's ship flies itself: it cruises along a low line, slides
  // under the orb it can reach soonest and sidesteps shards falling onto it.
  const cruise = rules.height - 110;
  const reach = config.player.speed * 0.8;
  function autopilot() {
    const px = rules.playerX;
    let targetX = null;
    let soonest = Infinity;
    let dodge = 0;
    rules.forEachEntity((kind, x, y, r, angle, vy) => {
      const above = cruise - y;
      if (above < -10 || vy <= 0) return;
      const eta = above / vy;
      if (kind === Kind.ORB) {
        if (Math.abs(x - px) / reach < eta + 0.05 && eta < soonest) {
          soonest = eta;
          targetX = x;
        }
      } else if (eta < 0.7 && Math.abs(x - px) < r + 44) {
        dodge += x > px ? -1 : 1;
      }
    });
    let tx = targetX ?? rules.width / 2;
    if (dodge) tx = px + Math.sign(dodge) * 120;
    rules.setPointer(tx, cruise, true);
  }

  function handle(events) {
    for (const e of events) {
      switch (e.kind) {
        case Event.COLLECT:
          effects.burst(e.x, e.y, 'gold', 10, 200);
          effects.float(`+${e.value}`, e.x, e.y - 18, colors.gold);
          sound.play('collect', 0.5, 1 + Math.min(rules.combo, 9) * 0.04);
          break;
        case Event.HIT:
          effects.burst(e.x, e.y, 'coral', 18, 260);
          effects.kick(14);
          sound.play('hit', 0.7);
          break;
        case Event.WAVE:
          effects.float(`WAVE BONUS +${e.value}`, e.x, e.y + 60, colors.cyan);
          sound.play('wave', 0.6);
          break;
        case Event.OVER: {
          const newHigh = e.value > scene.high;
          if (newHigh) {
            scene.high = e.value;
            writeStored(keys.highScore, e.value);
          }
          scene.summary = {
            score: e.value,
            newHigh,
            wave: rules.waveLoop * waveNames.length + rules.waveIndex + 1,
            orbs: rules.orbsCaught,
            bestCombo: rules.bestCombo,
          };
          effects.burst(e.x, e.y, 'coral', 40, 340);
          effects.burst(e.x, e.y, 'gold', 24, 260);
          effects.kick(22);
          sound.play('over', 0.7);
          scene.mode = 'over';
          scene.canRestart = false;
          overAt = scene.time;
          canvas.classList.remove('playing');
          break;
        }
        default:
          break;
      }
    }
  }

  let last = performance.now();
  function frame(now) {
    const ms = Math.min(50, Math.max(0, now - last));
    last = now;
    scene.time += ms;

    if (scene.mode === 'title') {
      autopilot();
      rules.step(ms);
      if (rules.state !== State.PLAYING) beginDemo();
    } else if (scene.mode === 'playing') {
      rules.setKeys(input.keyX, input.keyY);
      if (input.takePointerMove()) rules.setPointer(input.pointer.x, input.pointer.y, true);
      handle(rules.step(ms));
      if (scene.mode === 'playing' && rules.waveIndex + rules.waveLoop * 1000 !== shownWave) {
        shownWave = rules.waveIndex + rules.waveLoop * 1000;
        const loop = rules.waveLoop ? ` +${rules.waveLoop}` : '';
        effects.announce(`WAVE ${rules.waveIndex + 1}${loop}`, waveNames[rules.waveIndex].toUpperCase());
      }
    } else if (scene.mode === 'over') {
      // A short grace period so a key still held from play does not
      // immediately start the next game.
      scene.canRestart = scene.time - overAt > 700;
    }
    if (scene.mode !== 'paused') effects.update(ms);

    renderer.draw(scene, ms);
    requestAnimationFrame(frame);
  }

  beginDemo();
  notice.hidden = true;
  requestAnimationFrame(frame);
}

boot().then(start, (error) => {
  console.error('VANTORIX could not start:', error);
  notice.classList.add('error');
  noticeText.textContent = `The game could not load its files (${error.message}).`;
});
