// Keyboard and pointer input. Keys steer directly; moving the mouse (or
// touching) hands steering to the pointer until a key is pressed again.

const LEFT = ['ArrowLeft', 'KeyA'];
const RIGHT = ['ArrowRight', 'KeyD'];
const UP = ['ArrowUp', 'KeyW'];
const DOWN = ['ArrowDown', 'KeyS'];
const STEERING = new Set([...LEFT, ...RIGHT, ...UP, ...DOWN]);

export class Input {
  constructor(canvas, toField) {
    this.held = new Set();
    this.pointer = { x: 0, y: 0, moved: false };
    this.onAction = () => {};
    this.onGesture = () => {};

    window.addEventListener('keydown', (event) => {
      this.onGesture();
      // Keys held with Ctrl or Alt are the window's (Ctrl+W closes it): the game lets them go.
      if (event.ctrlKey || event.altKey || event.metaKey) return;
      if (STEERING.has(event.code)) {
        this.held.add(event.code);
        event.preventDefault();
      }
      if (!event.repeat) this.onAction(event.code);
      if (event.code === 'Space') event.preventDefault();
    });
    window.addEventListener('keyup', (event) => this.held.delete(event.code));
    window.addEventListener('blur', () => this.held.clear());

    const track = (event) => {
      const p = toField(event.clientX, event.clientY);
      this.pointer.x = p.x;
      this.pointer.y = p.y;
      this.pointer.moved = true;
    };
    canvas.addEventListener('pointermove', track);
    canvas.addEventListener('pointerdown', (event) => {
      this.onGesture();
      track(event);
      this.onAction('Pointer');
    });
  }

  axis(negative, positive) {
    const n = negative.some((k) => this.held.has(k)) ? 1 : 0;
    const p = positive.some((k) => this.held.has(k)) ? 1 : 0;
    return p - n;
  }

  get keyX() { return this.axis(LEFT, RIGHT); }
  get keyY() { return this.axis(UP, DOWN); }

  // True once per pointer movement, so a still mouse never steals control
  // back from the keys.
  takePointerMove() {
    const moved = this.pointer.moved;
    this.pointer.moved = false;
    return moved;
  }
}
