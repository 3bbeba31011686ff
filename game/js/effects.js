// Purely visual flourishes: sparks, floating score text, the wave banner and
// the screen shake. None of it affects play.

export class Effects {
  constructor() {
    this.sparks = [];
    this.texts = [];
    this.banner = null;
    this.shake = 0;
  }

  clear() {
    this.sparks.length = 0;
    this.texts.length = 0;
    this.banner = null;
    this.shake = 0;
  }

  burst(x, y, color, count, speed) {
    for (let i = 0; i < count; i++) {
      const angle = Math.random() * Math.PI * 2;
      const v = speed * (0.35 + Math.random() * 0.65);
      const life = 420 + Math.random() * 380;
      this.sparks.push({
        x, y, vx: Math.cos(angle) * v, vy: Math.sin(angle) * v - speed * 0.2,
        life, max: life, size: 5 + Math.random() * 9, color,
      });
    }
  }

  float(text, x, y, color) {
    this.texts.push({ text, x, y, life: 900, max: 900, color });
  }

  announce(title, subtitle) {
    this.banner = { title, subtitle, life: 2400, max: 2400 };
  }

  kick(amount) {
    this.shake = Math.max(this.shake, amount);
  }

  update(ms) {
    const dt = ms / 1000;
    for (const s of this.sparks) {
      s.x += s.vx * dt;
      s.y += s.vy * dt;
      s.vy += 260 * dt;
      s.vx *= 1 - 1.8 * dt;
      s.life -= ms;
    }
    this.sparks = this.sparks.filter((s) => s.life > 0);
    for (const t of this.texts) {
      t.y -= 46 * dt;
      t.life -= ms;
    }
    this.texts = this.texts.filter((t) => t.life > 0);
    if (this.banner && (this.banner.life -= ms) <= 0) this.banner = null;
    this.shake = Math.max(0, this.shake - ms * 0.03);
  }
}
