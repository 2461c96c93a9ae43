// A small HTTP server on 127.0.0.1 that serves the splash page and plays the backend's part of
// the page's backend mode: /api/desktop-status, /api/health and the root page. It records every
// request path, so tests can see what the page asked for.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
};

export const ROOT_PAGE = '<!DOCTYPE html><html><body><h1>backend root</h1></body></html>';

// Answers are {code, body} taken from a queue, falling back to a default once it is empty.
class Answers {
  constructor(fallback) {
    this.fallback = fallback;
    this.queue = [];
  }
  next() {
    return this.queue.length ? this.queue.shift() : this.fallback;
  }
}

export async function startFakeBackend(uiDir) {
  const backend = {
    hits: [],
    desktopStatus: new Answers({ code: 200, body: '{}' }),
    health: new Answers({ code: 200, body: '{"status":"ok"}' }),
    count(pathname) {
      return this.hits.filter((p) => p === pathname).length;
    },
    reset() {
      this.hits = [];
      this.desktopStatus = new Answers({ code: 200, body: '{}' });
      this.health = new Answers({ code: 200, body: '{"status":"ok"}' });
    },
  };

  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, 'http://127.0.0.1').pathname;
    backend.hits.push(pathname);

    const answer = (code, type, body, headers = {}) => {
      res.writeHead(code, { 'Content-Type': type, ...headers });
      res.end(body);
    };

    if (pathname === '/api/desktop-status') {
      const { code, body } = backend.desktopStatus.next();
      // A long cache lifetime: the page must still ask every time.
      return answer(code, 'application/json', body, { 'Cache-Control': 'max-age=600' });
    }
    if (pathname === '/api/health') {
      const { code, body } = backend.health.next();
      return answer(code, 'application/json', body, { 'Cache-Control': 'max-age=600' });
    }
    if (pathname === '/') return answer(200, 'text/html; charset=utf-8', ROOT_PAGE);

    // The page under /__splash/ (backend mode) and under /app/ (embedded stand-in).
    const match = /^\/(?:__splash|app)\/(.*)$/.exec(pathname);
    if (match) {
      const name = match[1] === '' ? 'index.html' : match[1];
      const file = path.join(uiDir, path.basename(name));
      if (fs.existsSync(file)) {
        const type = CONTENT_TYPES[path.extname(file)] || 'application/octet-stream';
        return answer(200, type, fs.readFileSync(file));
      }
    }
    answer(404, 'text/plain', 'not found');
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  backend.port = server.address().port;
  backend.close = () => new Promise((resolve) => server.close(resolve));
  return backend;
}
