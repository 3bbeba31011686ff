// Loading the game's content: every path is relative to the page, so the game
// runs from whichever folder and port serves it.

export async function fetchBytes(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.arrayBuffer();
}

export async function fetchJson(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.json();
}

export function loadImage(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(`${url}: could not load the image`));
    image.src = url;
  });
}

// The level pack is "VXPK", u16 version, u16 wave count, u32 CRC-32, then one
// 24-byte record per wave and a table of ASCII names. The rules module checks
// and reads the numbers; the page only needs the names, which it reads here
// once the rules module has accepted the pack.
const HEADER = 12;
const RECORD = 24;

export function readWaveNames(buffer) {
  const view = new DataView(buffer);
  const count = view.getUint16(6, true);
  const table = HEADER + count * RECORD;
  const names = [];
  for (let i = 0; i < count; i++) {
    const record = HEADER + i * RECORD;
    const offset = view.getUint16(record + 14, true);
    const length = view.getUint8(record + 16);
    const bytes = new Uint8Array(buffer, table + offset, length);
    names.push(String.fromCharCode(...bytes));
  }
  return names;
}
