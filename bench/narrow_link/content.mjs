// The narrow-link benchmark's moving picture on a canvas, drawn as tests/e2e/link_painter.cpp draws
// it on the X screen: canvasContent(mode, width, height) runs inside the page (passed as its source)
// and returns the canvas, repainted 30 times a second.
export function canvasContent(mode, width, height) {
  const mix = (a) => {
    a >>>= 0;
    a ^= a >>> 16; a = Math.imul(a, 0x7feb352d) >>> 0;
    a ^= a >>> 15; a = Math.imul(a, 0x846ca68b) >>> 0;
    a ^= a >>> 16;
    return a >>> 0;
  };
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  const hex = (n) => '#' + n.toString(16).padStart(6, '0');
  const textLine = (x, y, count, seed) => {
    for (let i = 0; i < count; ++i) if (mix(seed * 131 + i) % 5 !== 0) ctx.fillRect(x + i * 11, y, 8, 12);
  };
  let field = null;
  const gw = width + 128, gh = height + 200;
  if (mode === 'grain') {
    field = document.createElement('canvas');
    field.width = gw;
    field.height = gh;
    const image = new ImageData(gw, gh);
    for (let i = 0; i < gw * gh; ++i) {
      const v = mix(i);
      image.data[i * 4] = (v >>> 16) & 255;
      image.data[i * 4 + 1] = (v >>> 8) & 255;
      image.data[i * 4 + 2] = v & 255;
      image.data[i * 4 + 3] = 255;
    }
    field.getContext('2d').putImageData(image, 0, 0);
  }
  const bands = [0x2b4c7e, 0x345a8c, 0x3d6899, 0x4676a6];
  const paint = (frame) => {
    if (mode === 'grain') {
      ctx.drawImage(field, (frame * 4) % 128, (frame * 2) % 200, width, height, 0, 0, width, height);
      return;
    }
    bands.forEach((b, i) => { ctx.fillStyle = hex(b); ctx.fillRect(i * width / 4, 0, width / 4 + 1, height); });
    ctx.fillStyle = hex(0xe8e8e8);
    for (let line = 0; line < Math.floor((height - 120) / 28); ++line) textLine(40, 40 + line * 28, Math.floor((width - 80) / 11), line);
    const ww = 640, wh = 420;
    const wx = (frame * 12) % (width - ww);
    const wy = 200 + (frame * 4) % 300;
    ctx.fillStyle = hex(0xfafafa); ctx.fillRect(wx, wy, ww, wh);
    ctx.fillStyle = hex(0x1f6feb); ctx.fillRect(wx, wy, ww, 28);
    ctx.fillStyle = hex(0x202020);
    for (let line = 0; line < 13; ++line) textLine(wx + 16, wy + 44 + line * 28, Math.floor((ww - 32) / 11), 1000 + line);
    ctx.fillStyle = hex(0x101010); ctx.fillRect(0, height - 40, width, 40);
    ctx.fillStyle = hex(0x33ff66);
    const shift = (frame * 6) % 11;
    const first = Math.floor(frame * 6 / 11);
    for (let i = 0; i < Math.floor(width / 11) + 1; ++i) if (mix(first + i) % 4 !== 0) ctx.fillRect(i * 11 - shift, height - 30, 8, 12);
  };
  let frame = 0;
  paint(frame);
  setInterval(() => paint(++frame), 1000 / 30);
  return canvas;
}
