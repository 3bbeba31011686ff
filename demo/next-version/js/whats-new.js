// Version 1.1's corner ribbon: tells a returning player what the update brought, once per
// player, and remembers that it was seen.
const seenKey = 'vantorix.seen-1.1';

function seen() {
  try {
    return window.localStorage.getItem(seenKey) === '1';
  } catch {
    return false;
  }
}

function remember() {
  try {
    window.localStorage.setItem(seenKey, '1');
  } catch {
    // Storage may be off; the ribbon then shows each time.
  }
}

if (!seen()) {
  const ribbon = document.createElement('aside');
  ribbon.textContent = 'NEW IN 1.1 \u00b7 A FOURTH HEART \u00b7 VIOLET NIGHTS';
  Object.assign(ribbon.style, {
    position: 'fixed',
    right: '-72px',
    top: '44px',
    transform: 'rotate(35deg)',
    padding: '8px 80px',
    background: 'linear-gradient(90deg, #ff9ad5, #b18cff)',
    color: '#12061f',
    font: '700 13px "Vantorix Display", sans-serif',
    letterSpacing: '0.12em',
    boxShadow: '0 0 24px rgba(177, 140, 255, 0.6)',
    cursor: 'pointer',
    zIndex: '10',
  });
  ribbon.title = 'Click to dismiss';
  ribbon.addEventListener('click', () => {
    remember();
    ribbon.remove();
  });
  document.body.append(ribbon);
}
