#!/usr/bin/env node
// Renders the page's images from their SVG sources in icons/ with the same
// headless Chromium the page tests use: node scripts/render-icons.mjs
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { launchChromium } from '../tests/support/chromium.mjs';

const images = [
  { source: 'icons/app-icon.svg', target: 'public/app-icon.png', size: 64 },
  { source: 'icons/about-icon.svg', target: 'public/about-icon.png', size: 128 },
  // The desktop menu's icon at the usual icon-theme sizes (the packages install them).
  ...[32, 48, 64, 128, 256].map((size) => ({
    source: 'icons/app-icon.svg',
    target: `packaging/linux/icons/${size}x${size}/korvalinde-toolkit.png`,
    size,
  })),
];

const root = new URL('..', import.meta.url).pathname;
const browser = await launchChromium();
try {
  for (const { source, target, size } of images) {
    mkdirSync(dirname(root + target), { recursive: true });
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    const svg = readFileSync(root + source, 'utf8');
    await page.setContent(
      `<style>html,body{margin:0;background:transparent}svg{display:block;width:${size}px;height:${size}px}</style>${svg}`,
    );
    await page.screenshot({ path: root + target, omitBackground: true });
    await page.close();
    console.log(`${source} -> ${target}`);
  }
} finally {
  await browser.close();
}
