// Makes the benchmark's images with qrencode and ImageMagick: QR codes of a
// few texts under scaling, rotation, perspective, blur, noise, JPEG loss, low
// contrast and as a small code in a large noisy photo; inverted codes and
// images without a code, which a decoder must not find anything in. Each
// image is also written as raw RGBA bytes (<name>.rgba) for the decoders.
//
// Returns the manifest [{ name, file, rgba, width, height, kind, expected }]
// (kind "code", "inverted" or "none"); a folder that already holds a manifest
// is reused.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const TEXTS = [
  'https://steamcommunity.com/sharedfiles/filedetails/?id=2900000123',
  'https://example.com/tools/workshop?collection=12345&sort=recent&page=3',
  'http://127.0.0.1:8080/tools/',
  'Left 4 Dead 2 求生之路 — 创意工坊合集',
  'WIFI:T:WPA;S:korvalinde;P:correct horse battery staple;;',
  `https://example.com/${'mods/campaign-'.repeat(12)}end?id=1`,
];

const PHOTO = { width: 4000, height: 3000 };

const convert = (...args) => execFileSync('convert', args);
const qrencode = (text, scale, output) => execFileSync('qrencode', ['-s', String(scale), '-m', '4', '-o', output, text]);
const size = (file) => execFileSync('identify', ['-format', '%w %h', file]).toString().split(' ').map(Number);

// A quadrilateral distortion that pulls the corners in by the given fractions.
function perspective(width, height, [a, b, c, d]) {
  const w = width - 1;
  const h = height - 1;
  const points = [
    [0, 0, a * w, b * h],
    [w, 0, w - c * w, d * h],
    [0, h, d * w, h - c * h],
    [w, h, w - b * w, h - a * h],
  ];
  return ['-virtual-pixel', 'white', '-distort', 'Perspective', points.map((p) => p.join(',')).join(' ')];
}

// Variants of a code drawn with 6-pixel modules (`base`): [name, output extension, convert arguments].
function variants(base) {
  const [width, height] = size(base);
  return [
    ['rotate-10', 'png', ['-background', 'white', '-rotate', '10']],
    ['rotate-45', 'png', ['-background', 'white', '-rotate', '45']],
    ['rotate-90', 'png', ['-rotate', '90']],
    ['perspective-mild', 'png', perspective(width, height, [0.05, 0.03, 0.08, 0.02])],
    ['perspective-strong', 'png', perspective(width, height, [0.12, 0.06, 0.18, 0.05])],
    ['blur-1', 'png', ['-blur', '0x1']],
    ['blur-2', 'png', ['-blur', '0x2']],
    ['noise', 'png', ['-attenuate', '0.5', '+noise', 'Gaussian']],
    ['noise-heavy', 'png', ['-attenuate', '1.2', '+noise', 'Gaussian']],
    ['jpeg-q20', 'jpg', ['-quality', '20']],
    ['jpeg-q5', 'jpg', ['-quality', '5']],
    ['contrast-low', 'png', ['+level', '40%,60%']],
    ['contrast-dark', 'png', ['+level', '8%,28%']],
  ];
}

function rawRgba(file, rgba) {
  convert(file, '-alpha', 'off', '-depth', '8', `rgba:${rgba}`);
}

export function makeImages(folder) {
  const manifestFile = join(folder, 'manifest.json');
  if (existsSync(manifestFile)) return JSON.parse(readFileSync(manifestFile, 'utf8'));
  mkdirSync(folder, { recursive: true });
  const images = [];
  const add = (name, file, kind, expected = null) => {
    const rgba = join(folder, `${name}.rgba`);
    rawRgba(file, rgba);
    const [width, height] = size(file);
    images.push({ name, file, rgba, width, height, kind, expected });
  };

  // One noisy photo-like background, reused for every large image.
  const photo = join(folder, 'photo-background.png');
  convert('-size', `${PHOTO.width}x${PHOTO.height}`, 'plasma:gray40-gray70', '-attenuate', '0.8', '+noise', 'Gaussian', photo);

  TEXTS.forEach((text, index) => {
    const prefix = `t${index}`;
    for (const scale of [2, 4, 10]) {
      const file = join(folder, `${prefix}-scale-${scale}.png`);
      qrencode(text, scale, file);
      add(`${prefix}-scale-${scale}`, file, 'code', text);
    }
    const base = join(folder, `${prefix}-base.png`);
    qrencode(text, 6, base);
    for (const [name, extension, args] of variants(base)) {
      const file = join(folder, `${prefix}-${name}.${extension}`);
      convert(base, ...args, file);
      add(`${prefix}-${name}`, file, 'code', text);
    }
    // A small code somewhere in the large photo, slightly turned, saved as a photo would be.
    const inPhoto = join(folder, `${prefix}-photo-4000.jpg`);
    const x = 400 + index * 500;
    const y = 300 + index * 350;
    convert(photo, '(', base, '-background', 'white', '-rotate', String(index * 3 - 6), ')', '-geometry', `+${x}+${y}`, '-composite', '-quality', '85', inPhoto);
    add(`${prefix}-photo-4000`, inPhoto, 'code', text);
    if (index === 0) {
      // The same photo as a (large, 4000 px) PNG: more bytes to read and decode.
      const inPhotoPng = join(folder, `${prefix}-photo-4000-png.png`);
      convert(inPhoto, inPhotoPng);
      add(`${prefix}-photo-4000-png`, inPhotoPng, 'code', text);
    }

    const inverted = join(folder, `${prefix}-inverted.png`);
    convert(base, '-negate', inverted);
    add(`${prefix}-inverted`, inverted, 'inverted');
    const invertedTurned = join(folder, `${prefix}-inverted-rotate.png`);
    convert(base, '-negate', '-background', 'black', '-rotate', '20', invertedTurned);
    add(`${prefix}-inverted-rotate`, invertedTurned, 'inverted');
  });

  const empty = [
    ['none-photo-4000', [photo, '-quality', '85'], 'jpg'],
    ['none-white', ['-size', '600x600', 'xc:white'], 'png'],
    ['none-noise', ['-size', '800x600', 'xc:gray50', '-attenuate', '2', '+noise', 'Random'], 'png'],
    ['none-blurred-noise', ['-size', '800x600', 'xc:gray50', '+noise', 'Random', '-blur', '0x2'], 'png'],
    ['none-checkerboard', ['-size', '600x600', 'pattern:checkerboard', '-scale', '300%'], 'png'],
    ['none-gradient', ['-size', '640x480', 'gradient:black-white'], 'png'],
  ];
  for (const [name, args, extension] of empty) {
    const file = join(folder, `${name}.${extension}`);
    convert(...args, file);
    add(name, file, 'none');
  }

  writeFileSync(manifestFile, JSON.stringify(images, null, 1));
  return images;
}
