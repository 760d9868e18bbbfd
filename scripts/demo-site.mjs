#!/usr/bin/env node
// The demo tools site: the markup the content bridge understands, served on
// 127.0.0.1 with its own files, so that the toolbox can be tried offline.
// Its VPK archives and preview images are made at start; archives are sent
// at a modest pace so that progress, speed and pause can be watched.
//   node scripts/demo-site.mjs [port]   prints the site's address
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { pathToFileURL } from 'node:url';

const siteFolder = new URL('../demo/site', import.meta.url).pathname;
const MIB = 1048576;

// Add-ons of the site: name → size of the archive and colour of its preview.
const ADDONS = {
  'tank-skin': { size: 2 * MIB, colour: [176, 58, 46] },
  'rifle-sounds': { size: 1 * MIB, colour: [40, 116, 166] },
  'big-map': { size: 12 * MIB, colour: [34, 153, 84] },
  'survivor-pack': { size: 1.5 * MIB, colour: [202, 111, 30] },
  'hud-tweaks': { size: 0.5 * MIB, colour: [125, 60, 152] },
  'witch-music': { size: 1 * MIB, colour: [93, 109, 126] },
  'campaign-part1': { size: 3 * MIB, colour: [23, 165, 137] },
  'campaign-part2': { size: 3 * MIB, colour: [23, 165, 137] },
  'readme-first': { size: 64 * 1024, colour: [0, 0, 0] },
};

// A single-file VPK (version 1) holding addoninfo.txt and a filler file that
// gives the archive its size.
function makeVpk(title, size) {
  const info = Buffer.from(`"AddonInfo"\n{\n  addontitle "${title}"\n  addonauthor "Korvalinde demo"\n}\n`);
  const filler = Buffer.alloc(Math.max(0, Math.floor(size) - 512), 0x2e);
  const entry = (name, ext, offset, data) =>
    Buffer.concat([
      Buffer.from(`${name}\0`),
      (() => {
        const fields = Buffer.alloc(18);
        fields.writeUInt32LE(crc32(data), 0);
        fields.writeUInt16LE(0, 4); // no preload bytes
        fields.writeUInt16LE(0x7fff, 6); // data follows the tree in this file
        fields.writeUInt32LE(offset, 8);
        fields.writeUInt32LE(data.length, 12);
        fields.writeUInt16LE(0xffff, 16);
        return fields;
      })(),
    ]);
  const tree = Buffer.concat([
    Buffer.from('txt\0 \0'),
    entry('addoninfo', 'txt', 0, info),
    Buffer.from('\0\0'),
    Buffer.from('dat\0materials/demo\0'),
    entry('filler', 'dat', info.length, filler),
    Buffer.from('\0\0\0'),
  ]);
  const header = Buffer.alloc(12);
  header.writeUInt32LE(0x55aa1234, 0);
  header.writeUInt32LE(1, 4);
  header.writeUInt32LE(tree.length, 8);
  return Buffer.concat([header, tree, info, filler]);
}

// A 320 × 180 preview: the add-on's colour with a lighter band.
function makePng([red, green, blue]) {
  const width = 320;
  const height = 180;
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = Buffer.alloc(1 + width * 3);
    const light = y > 110 && y < 140 ? 60 : 0;
    for (let x = 0; x < width; x += 1) {
      row[1 + x * 3] = Math.min(255, red + light);
      row[2 + x * 3] = Math.min(255, green + light);
      row[3 + x * 3] = Math.min(255, blue + light);
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function makeFiles() {
  const files = new Map();
  for (const [name, { size, colour }] of Object.entries(ADDONS)) {
    files.set(`/files/${name}.vpk`, makeVpk(name, size));
    files.set(`/files/${name}.png`, makePng(colour));
  }
  return files;
}

// Sends `body` from the asked byte range on, `bytesPerTick` every 100 ms.
function sendPaced(request, response, body, bytesPerTick) {
  const asked = /^bytes=(\d+)-$/.exec(request.headers.range ?? '');
  const start = asked ? Math.min(Number(asked[1]), body.length) : 0;
  const headers = { 'content-type': 'application/octet-stream', 'content-length': String(body.length - start), 'accept-ranges': 'bytes' };
  if (asked) headers['content-range'] = `bytes ${start}-${body.length - 1}/${body.length}`;
  response.writeHead(asked ? 206 : 200, headers);
  let offset = start;
  const timer = setInterval(() => {
    const end = Math.min(body.length, offset + bytesPerTick);
    response.write(body.subarray(offset, end));
    offset = end;
    if (offset >= body.length) {
      clearInterval(timer);
      response.end();
    }
  }, 100);
  response.on('close', () => clearInterval(timer));
}

const PAGE_TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript' };

// Starts the site; resolves with { origin, close() }. `bytesPerSecond` sets
// the pace of the archives; `onRequest` sees every request (for tests).
export async function startDemoSite({ port = 0, bytesPerSecond = 2 * MIB, onRequest = () => {} } = {}) {
  const files = makeFiles();
  let origin = '';
  const server = createServer(async (request, response) => {
    onRequest(request);
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    if (path === '/' || path === '/tools') {
      response.writeHead(302, { location: '/tools/' });
      return response.end();
    }
    const file = files.get(path);
    if (file && path.endsWith('.vpk')) return sendPaced(request, response, file, Math.max(1, Math.floor(bytesPerSecond / 10)));
    if (file) {
      response.writeHead(200, { 'content-type': 'image/png', 'content-length': String(file.length) });
      return response.end(file);
    }
    const relative = normalize(path.endsWith('/') ? `${path}index.html` : path).replace(/^\/+/, '');
    const type = PAGE_TYPES[extname(relative)];
    try {
      if (!type || relative.startsWith('..')) throw new Error('not a page');
      const text = (await readFile(join(siteFolder, relative), 'utf8')).replaceAll('{{origin}}', origin);
      response.writeHead(200, { 'content-type': type });
      response.end(text);
    } catch {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const site = await startDemoSite({ port: Number(process.argv[2] ?? 0) });
  console.log(`${site.origin}/tools/`);
}
