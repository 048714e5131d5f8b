// A tile server of the map test's own on loopback: every request for
// /<z>/<x>/<y>.png gets a small PNG and a line "TILE <path>" on stdout, so
// the test sees which tiles the page asked for. It prints "tiles <base URL>"
// once it listens.
import http from 'node:http';

// A 1x1 PNG of the sea's blue; the page stretches it to the tile.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64');

const server = http.createServer((req, res) => {
  if (req.method !== 'GET' || !/^\/[0-9]+\/[0-9]+\/[0-9]+\.png$/.test(req.url)) {
    console.log(`OTHER ${req.method} ${req.url}`);
    res.writeHead(404).end();
    return;
  }
  console.log(`TILE ${req.url}`);
  res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': png.length }).end(png);
});
server.listen(0, '127.0.0.1', () => console.log(`tiles http://127.0.0.1:${server.address().port}`));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
