// Draws one frame: the starfield, the falling objects, the ship, effects, the
// HUD and whichever overlay the current screen needs. Everything is laid out
// in the rules module's 960x540 field, scaled to fit the window.

import { Kind } from './rules.js';

const HUD_H = 48;
const FACE = '"Vantorix Display", "DejaVu Sans", sans-serif';
const TAU = Math.PI * 2;

export function font(size) {
  return `700 ${size}px ${FACE}`;
}

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function css([r, g, b], a = 1) {
  return `rgba(${r | 0}, ${g | 0}, ${b | 0}, ${a})`;
}

export class Renderer {
  constructor(canvas, sheet, config, width, height) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.sheet = sheet;
    this.colors = config.colors;
    this.tints = config.tints.map(rgb);
    this.tint = this.tints[0].slice();
    this.cell = config.sprites.cell;
    this.sprites = config.sprites;
    this.width = width;
    this.height = height;
    this.stars = Array.from({ length: 140 }, () => ({
      x: Math.random() * width,
      y: Math.random() * height,
      z: 0.2 + Math.random() * 0.8,
      hue: Math.random(),
    }));
    this.resize();
    window.addEventListener('resize', () => this.resize());
  }

  resize() {
    const dpr = Math.min(window.devicePixelRatio || 1, 2);
    const w = Math.max(1, Math.round(window.innerWidth * dpr));
    const h = Math.max(1, Math.round(window.innerHeight * dpr));
    this.canvas.width = w;
    this.canvas.height = h;
    const margin = 12 * dpr;
    this.scale = Math.max(0.1, Math.min((w - 2 * margin) / this.width, (h - 2 * margin) / this.height));
    this.ox = (w - this.width * this.scale) / 2;
    this.oy = (h - this.height * this.scale) / 2;
  }

  toField(clientX, clientY) {
    const rect = this.canvas.getBoundingClientRect();
    const x = (clientX - rect.left) * (this.canvas.width / rect.width);
    const y = (clientY - rect.top) * (this.canvas.height / rect.height);
    return { x: (x - this.ox) / this.scale, y: (y - this.oy) / this.scale };
  }

  sprite(index, x, y, size, angle = 0, alpha = 1) {
    const ctx = this.ctx;
    const c = this.cell;
    ctx.globalAlpha = alpha;
    if (angle) {
      ctx.save();
      ctx.translate(x, y);
      ctx.rotate(angle);
      ctx.drawImage(this.sheet, index * c, 0, c, c, -size / 2, -size / 2, size, size);
      ctx.restore();
    } else {
      ctx.drawImage(this.sheet, index * c, 0, c, c, x - size / 2, y - size / 2, size, size);
    }
    ctx.globalAlpha = 1;
  }

  text(str, x, y, size, color, align = 'center', glow = 0) {
    const ctx = this.ctx;
    ctx.font = font(size);
    ctx.textAlign = align;
    ctx.textBaseline = 'middle';
    ctx.fillStyle = color;
    if (glow) {
      ctx.shadowColor = color;
      ctx.shadowBlur = glow * this.scale;
    }
    ctx.fillText(str, x, y);
    ctx.shadowBlur = 0;
  }

  // Wide letter spacing by hand: canvas letterSpacing is not everywhere yet.
  spaced(str, x, y, size, color, spacing, glow = 0) {
    const ctx = this.ctx;
    ctx.font = font(size);
    const widths = [...str].map((ch) => ctx.measureText(ch).width);
    const total = widths.reduce((a, b) => a + b, 0) + spacing * (str.length - 1);
    let cx = x - total / 2;
    [...str].forEach((ch, i) => {
      this.text(ch, cx + widths[i] / 2, y, size, color, 'center', glow);
      cx += widths[i] + spacing;
    });
  }

  draw(scene, ms) {
    const { ctx, colors } = this;
    const { rules, effects } = scene;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = colors.background;
    ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';

    const shake = effects.shake;
    const sx = shake ? (Math.random() - 0.5) * shake : 0;
    const sy = shake ? (Math.random() - 0.5) * shake : 0;
    ctx.setTransform(this.scale, 0, 0, this.scale, this.ox + sx * this.scale, this.oy + sy * this.scale);

    ctx.save();
    ctx.beginPath();
    ctx.roundRect ? ctx.roundRect(0, 0, this.width, this.height, 14) : ctx.rect(0, 0, this.width, this.height);
    ctx.clip();
    this.backdrop(rules.state === 1 ? rules.waveTint : 0, ms, scene.mode);
    this.world(rules, scene);
    this.effects(effects);
    if (scene.mode !== 'title') this.hud(rules, scene);
    ctx.restore();

    ctx.strokeStyle = css(rgb(colors.cyan), 0.28);
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.roundRect ? ctx.roundRect(0, 0, this.width, this.height, 14) : ctx.rect(0, 0, this.width, this.height);
    ctx.stroke();

    if (effects.banner && scene.mode === 'playing') this.banner(effects.banner);
    if (scene.mode === 'title') this.titleScreen(scene);
    else if (scene.mode === 'paused') this.pauseScreen(scene);
    else if (scene.mode === 'over') this.overScreen(scene);
  }

  backdrop(tintIndex, ms, mode) {
    const { ctx } = this;
    const target = this.tints[tintIndex % this.tints.length];
    const k = Math.min(1, ms / 900);
    for (let i = 0; i < 3; i++) this.tint[i] += (target[i] - this.tint[i]) * k;
    const bg = rgb(this.colors.background);
    const g = ctx.createLinearGradient(0, 0, 0, this.height);
    g.addColorStop(0, css(this.tint));
    g.addColorStop(1, css(bg));
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, this.width, this.height);

    const speed = mode === 'paused' || mode === 'over' ? 0 : 1;
    const gold = rgb(this.colors.gold);
    const cyan = rgb(this.colors.cyan);
    for (const s of this.stars) {
      s.y += s.z * s.z * 60 * speed * (ms / 1000);
      if (s.y > this.height) {
        s.y -= this.height;
        s.x = Math.random() * this.width;
      }
      const color = s.hue < 0.12 ? gold : s.hue < 0.3 ? cyan : [220, 228, 245];
      ctx.fillStyle = css(color, 0.18 + s.z * 0.5);
      const size = s.z * 2.2;
      ctx.fillRect(s.x, s.y, size, size * (1 + s.z));
    }
  }

  world(rules, scene) {
    const { sprites } = this;
    rules.forEachEntity((kind, x, y, r, angle) => {
      if (kind === Kind.ORB) {
        const pulse = 1 + 0.06 * Math.sin(scene.time / 140 + x);
        this.sprite(sprites.orb, x, y, r * (64 / 17) * pulse);
      } else {
        this.sprite(sprites.shard, x, y, r * (64 / 27), angle);
      }
    });

    if (rules.state === 0) return;
    const blink = rules.invulnerable > 0 && Math.floor(scene.time / 90) % 2 === 0;
    if (rules.state === 2 && scene.mode === 'over') return;
    const tilt = Math.max(-0.25, Math.min(0.25, rules.playerVx / 1700));
    this.sprite(sprites.glider, rules.playerX, rules.playerY + 2, 46, tilt, blink ? 0.35 : 1);
  }

  effects(effects) {
    const { ctx } = this;
    ctx.globalCompositeOperation = 'lighter';
    for (const s of effects.sparks) {
      const a = s.life / s.max;
      if (s.color === 'gold') {
        this.sprite(this.sprites.spark, s.x, s.y, s.size * 2.2, 0, a);
      } else {
        ctx.fillStyle = css(rgb(this.colors.coral), a * 0.9);
        ctx.beginPath();
        ctx.arc(s.x, s.y, s.size * 0.35, 0, TAU);
        ctx.fill();
      }
    }
    ctx.globalCompositeOperation = 'source-over';
    for (const t of effects.texts) {
      ctx.globalAlpha = Math.min(1, (t.life / t.max) * 1.6);
      this.text(t.text, t.x, t.y, 18, t.color, 'center', 8);
      ctx.globalAlpha = 1;
    }
  }

  hud(rules, scene) {
    const { ctx, colors } = this;
    ctx.fillStyle = 'rgba(11, 15, 26, 0.72)';
    ctx.fillRect(0, 0, this.width, HUD_H);
    ctx.fillStyle = css(rgb(colors.cyan), 0.25);
    ctx.fillRect(0, HUD_H - 1, this.width, 1);

    this.text('SCORE', 20, 17, 11, colors.dim, 'left');
    this.text(String(rules.score), 20, 34, 20, colors.gold, 'left', 10);
    const combo = rules.combo;
    if (combo > 1) {
      ctx.font = font(20);
      const w = ctx.measureText(String(rules.score)).width;
      this.text(`\u00d7${combo}`, 32 + w, 34, 18, colors.cyan, 'left', 8);
      ctx.fillStyle = css(rgb(colors.cyan), 0.7);
      ctx.fillRect(32 + w, 45, 34 * rules.comboLeft, 2);
    }

    const name = scene.waveNames[rules.waveIndex] || '';
    const loop = rules.waveLoop ? ` +${rules.waveLoop}` : '';
    this.text(`WAVE ${rules.waveIndex + 1}${loop}  ${name.toUpperCase()}`, this.width / 2, 18, 13, colors.cyan);
    ctx.fillStyle = 'rgba(125, 135, 166, 0.25)';
    ctx.fillRect(this.width / 2 - 110, 33, 220, 4);
    ctx.fillStyle = colors.gold;
    ctx.fillRect(this.width / 2 - 110, 33, 220 * rules.waveProgress, 4);

    for (let i = 0; i < rules.lives; i++) this.sprite(this.sprites.heart, this.width - 28 - i * 26, 17, 24);
    this.text(`HIGH ${scene.high}`, this.width - 16, 37, 11, colors.dim, 'right');
    if (scene.muted) this.text('SOUND OFF', this.width - 16, this.height - 16, 10, colors.dim, 'right');
  }

  veil(alpha) {
    this.ctx.fillStyle = `rgba(11, 15, 26, ${alpha})`;
    this.ctx.fillRect(0, 0, this.width, this.height);
  }

  banner(b) {
    const t = b.life / b.max;
    const a = Math.min(1, (1 - t) * 6, t * 3);
    const { colors } = this;
    this.ctx.globalAlpha = a;
    this.text(b.title, this.width / 2, this.height / 2 - 26, 16, colors.cyan, 'center', 6);
    this.spaced(b.subtitle, this.width / 2, this.height / 2 + 8, 34, colors.gold, 4, 16);
    this.ctx.globalAlpha = 1;
  }

  titleScreen(scene) {
    const { colors } = this;
    const w = this.width;
    const h = this.height;
    this.veil(0.55);
    this.sprite(this.sprites.glider, w / 2, h / 2 - 150, 64);
    this.spaced(scene.title, w / 2, h / 2 - 70, 72, colors.gold, 14, 24);
    this.text(scene.tagline.toUpperCase(), w / 2, h / 2 - 10, 16, colors.cyan, 'center', 6);

    const pulse = 0.55 + 0.45 * Math.sin(scene.time / 320);
    this.ctx.globalAlpha = pulse;
    this.text('PRESS SPACE OR CLICK TO PLAY', w / 2, h / 2 + 50, 20, colors.text);
    this.ctx.globalAlpha = 1;
    this.text(`HIGH SCORE  ${scene.high}`, w / 2, h / 2 + 96, 16, colors.gold);
    scene.controls.forEach((line, i) => this.text(line, w / 2, h - 64 + i * 22, 12, colors.dim));
    this.ctx.font = font(16);
    const flank = this.ctx.measureText(scene.tagline.toUpperCase()).width / 2 + 28;
    this.sprite(this.sprites.orb, w / 2 - flank, h / 2 - 10, 30);
    this.sprite(this.sprites.shard, w / 2 + flank, h / 2 - 10, 30, scene.time / 900);
  }

  pauseScreen() {
    const { colors } = this;
    this.veil(0.6);
    this.spaced('PAUSED', this.width / 2, this.height / 2 - 12, 44, colors.gold, 10, 16);
    this.text('PRESS P, SPACE OR CLICK TO GO ON', this.width / 2, this.height / 2 + 36, 14, colors.cyan);
  }

  overScreen(scene) {
    const { colors } = this;
    const w = this.width;
    const h = this.height;
    const s = scene.summary;
    this.veil(0.62);
    this.spaced('GAME OVER', w / 2, h / 2 - 110, 52, colors.gold, 10, 20);
    this.text(String(s.score), w / 2, h / 2 - 42, 44, colors.text, 'center', 10);
    if (s.newHigh) {
      const pulse = 0.6 + 0.4 * Math.sin(scene.time / 200);
      this.ctx.globalAlpha = pulse;
      this.text('NEW HIGH SCORE', w / 2, h / 2 + 4, 18, colors.cyan, 'center', 12);
      this.ctx.globalAlpha = 1;
    } else {
      this.text(`HIGH SCORE  ${scene.high}`, w / 2, h / 2 + 4, 16, colors.gold);
    }
    this.text(`WAVE ${s.wave}    ORBS ${s.orbs}    BEST COMBO \u00d7${s.bestCombo}`, w / 2, h / 2 + 44, 14, colors.dim);
    if (scene.canRestart) {
      const pulse = 0.55 + 0.45 * Math.sin(scene.time / 320);
      this.ctx.globalAlpha = pulse;
      this.text('PRESS SPACE OR CLICK TO PLAY AGAIN', w / 2, h / 2 + 100, 18, colors.text);
      this.ctx.globalAlpha = 1;
    }
  }
}
