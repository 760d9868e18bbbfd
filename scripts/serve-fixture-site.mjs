// Serves the fixture tools site on 127.0.0.1 so the application can be tried
// offline:  node scripts/serve-fixture-site.mjs [port]
import { serveFolder } from '../tests/support/static_server.mjs';

const port = Number(process.argv[2] ?? 8000);
const site = await serveFolder(new URL('../tests/fixtures/site', import.meta.url).pathname, { port });
console.log(`fixture tools site: ${site.origin}/tools/`);
console.log(`run: build/release/korvalinde-toolkit --site-url ${site.origin}/tools/`);
