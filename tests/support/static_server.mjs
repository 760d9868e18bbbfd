// Serves a folder on 127.0.0.1 for page and end-to-end tests.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
};

async function resolveFile(root, urlPath) {
  const relative = normalize(decodeURIComponent(urlPath)).replace(/^([/\\])+/, '');
  const full = join(root, relative);
  if (full !== root && !full.startsWith(root + sep)) return null;
  try {
    const info = await stat(full);
    return info.isDirectory() ? join(full, 'index.html') : full;
  } catch {
    return null;
  }
}

// The folder and the path inside it that serve `path`: a mount (a path
// prefix ending in "/" mapped to another folder) or the root folder.
function servingFolder(root, mounts, path) {
  for (const [prefix, folder] of Object.entries(mounts)) {
    if (path.startsWith(prefix)) return [folder, path.slice(prefix.length)];
  }
  return [root, path];
}

// Starts the server; resolves with { port, origin, close() }.
export async function serveFolder(root, { routes = {}, mounts = {}, port: wantedPort = 0 } = {}) {
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    if (routes[path]) return routes[path](request, response);
    const file = await resolveFile(...servingFolder(root, mounts, path));
    try {
      const body = await readFile(file ?? '');
      response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(wantedPort, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
