// The first program's splash page (ui/flormeta/index.html, as the configure step writes it) in
// headless Chromium: rendering of status records, entering the application in embedded mode
// (through a fake page bridge) and in backend mode (against a fake backend on 127.0.0.1), and the
// retries of the bridge set-up. Time-dependent cases run on Playwright's fake clock.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { startFakeBackend } from './fake-backend.mjs';
import { limit } from './limits.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// The build tree's freshly configured page when the build says where it is, else the checked-in one.
const uiDir = process.env.SPLASH_DIR && fs.existsSync(path.join(process.env.SPLASH_DIR, 'index.html'))
  ? process.env.SPLASH_DIR
  : path.resolve(here, '../../ui/flormeta');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const LOADING = 'Cargando la aplicación...';
const OPENING = 'Abriendo la aplicación...';
const BLOCKED = 'Este equipo no cumple el mínimo de 8 GB de RAM.';
const INITIAL = 'Iniciando servicios...';

let browser;
let backend;

before(async () => {
  backend = await startFakeBackend(uiDir);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--disable-background-networking', '--disable-extensions', '--no-first-run',
      '--disable-component-update', '--disable-default-apps', '--disable-sync', '--no-proxy-server'],
  });
}, limit);

after(async () => {
  await browser?.close();
  await backend?.close();
}, limit);

const embeddedUrl = () => `http://127.0.0.1:${backend.port}/app/index.html`;
const backendUrl = () => `http://127.0.0.1:${backend.port}/__splash/`;

// Runs in the page before its own script. The fake page bridge records command calls and status
// listeners; `current_status` answers `fake.status` (rejects while it is null) and
// `navigate_to_backend` takes its answers from `fake.navigate` ('ok' or an error text).
// The bridge appears `delayMs` after start (never when negative); `fake.reads` keeps the time of
// every read of the bridge object.
function installFakeBridge({ delayMs }) {
  const fake = { calls: [], listeners: [], status: null, navigate: [], reads: [] };
  fake.emit = (payload) => fake.listeners.forEach((handler) => handler({ event: 'status', payload }));
  fake.count = (name) => fake.calls.filter((c) => c === name).length;
  const bridge = {
    core: {
      invoke(name) {
        fake.calls.push(name);
        if (name === 'current_status') {
          return fake.status ? Promise.resolve(fake.status) : Promise.reject(new Error('sin estado'));
        }
        if (name === 'navigate_to_backend') {
          const answer = fake.navigate.length ? fake.navigate.shift() : 'ok';
          return answer === 'ok' ? Promise.resolve(null) : Promise.reject(answer);
        }
        return Promise.reject(new Error(`unknown command ${name}`));
      },
    },
    event: {
      listen(name, handler) {
        if (name === 'status') fake.listeners.push(handler);
        return Promise.resolve(fake.listeners.length);
      },
      unlisten() {},
    },
  };
  const start = Date.now();
  Object.defineProperty(window, '__QUIMBREL__', {
    configurable: true,
    get() {
      const elapsed = Date.now() - start;
      fake.reads.push(elapsed);
      return delayMs >= 0 && elapsed >= delayMs ? bridge : undefined;
    },
  });
  window.__fake = fake;
}

// A page on a fresh browser context. With `clock`, the fake clock is paused before the page loads,
// so that no timer fires until the test runs it.
async function openPage(url, { bridgeDelayMs = null, clock = false } = {}) {
  const context = await browser.newContext();
  if (clock) {
    await context.clock.install({ time: 0 });
    await context.clock.pauseAt(1000);
  }
  if (bridgeDelayMs !== null) await context.addInitScript(installFakeBridge, { delayMs: bridgeDelayMs });
  const page = await context.newPage();
  await page.goto(url);
  return { page, context };
}

function view(page) {
  return page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    indeterminate: document.getElementById('track').classList.contains('indeterminate'),
    fill: document.getElementById('fill').style.width,
    pct: document.getElementById('pct').textContent,
    navigateCalls: window.__fake ? window.__fake.count('navigate_to_backend') : 0,
  }));
}

async function emit(page, status) {
  await page.evaluate((s) => window.__fake.emit(s), status);
  // Let the page's promise handlers (a refused navigation) run.
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

async function waitFor(predicate, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe('render', () => {
  const technical = [
    'http://127.0.0.1:7860/api/health: Connection Failed: Connect error: Connection refused (os error 111)',
    'connection failed',
    'GET / devolvió 404',
    'os error 10061',
    'Use Entrar para continuar',
    'No se encontró backend.exe',
    'Ejecuta build-backend primero',
  ];
  const cases = [
    {
      name: 'blocked with an empty message shows the memory text, a stopped bar and never enters',
      statuses: [{ phase: 'blocked', message: '', percent: 50, canContinue: true, ollamaDone: true }],
      expect: { status: BLOCKED, indeterminate: false, fill: '0%', pct: '', navigateCalls: 0 },
    },
    {
      name: 'blocked keeps its own message',
      statuses: [{ phase: 'blocked', message: 'Solo 4 GB de RAM', percent: -1 }],
      expect: { status: 'Solo 4 GB de RAM', indeterminate: false, fill: '0%', pct: '' },
    },
    {
      name: 'engine done while the UI is not ready waits for the UI, whatever the message and percent',
      statuses: [{ phase: 'ready', message: 'Modelo listo', percent: 80, ollamaDone: true, canContinue: false }],
      expect: { status: LOADING, indeterminate: true, pct: '', navigateCalls: 0 },
    },
    ...technical.map((message) => ({
      name: `technical message "${message}" shows the loading text`,
      statuses: [{ phase: 'starting', message, percent: -1 }],
      expect: { status: LOADING },
    })),
    {
      name: 'a technical backend error hides a plain message',
      statuses: [{ phase: 'ollama', message: 'Preparando IA', percent: 5,
        backendError: 'http://127.0.0.1:7860/api/health: status code 503' }],
      expect: { status: LOADING, indeterminate: false, pct: '5%' },
    },
    {
      name: 'percent 150 fills past the track and shows 150%',
      statuses: [{ phase: 'downloading', message: 'Descargando modelo', percent: 150 }],
      expect: { status: 'Descargando modelo', indeterminate: false, fill: '150%', pct: '150%' },
    },
    {
      name: 'percent -1 moves the bar and keeps the fill width',
      statuses: [{ phase: 'downloading', message: 'a', percent: 30 }, { phase: 'ollama', message: 'b', percent: -1 }],
      expect: { status: 'b', indeterminate: true, fill: '30%', pct: '' },
    },
    {
      name: 'a missing percent moves the bar',
      statuses: [{ phase: 'ollama', message: 'Preparando IA' }],
      expect: { indeterminate: true, pct: '' },
    },
    {
      name: 'an empty message with a plain error keeps the previous text',
      statuses: [{ phase: 'downloading', message: 'Descargando modelo', percent: 10 },
        { phase: 'warning', message: '', percent: 20, backendError: 'algo falló' }],
      expect: { status: 'Descargando modelo', pct: '20%' },
    },
    {
      name: 'camelCase flags enter the application',
      statuses: [{ phase: 'ready', message: OPENING, percent: 100, canContinue: true, ollamaDone: true }],
      expect: { status: OPENING, navigateCalls: 1 },
    },
    {
      name: 'snake_case flags enter the application',
      statuses: [{ phase: 'ready', message: OPENING, percent: 100, can_continue: true, ollama_done: true }],
      expect: { status: OPENING, navigateCalls: 1 },
    },
    {
      name: 'a present camelCase flag wins over its snake_case twin',
      statuses: [{ phase: 'ready', message: 'x', percent: 100, canContinue: false, can_continue: true, ollamaDone: true }],
      expect: { status: LOADING, indeterminate: true, navigateCalls: 0 },
    },
  ];

  for (const c of cases) {
    test(c.name, limit, async () => {
      const { page, context } = await openPage(embeddedUrl(), { bridgeDelayMs: 0 });
      try {
        for (const s of c.statuses) await emit(page, s);
        const got = await view(page);
        for (const [key, want] of Object.entries(c.expect)) assert.equal(got[key], want, key);
      } finally {
        await context.close();
      }
    });
  }
});

describe('embedded mode', () => {
  test('a refused navigation returns to waiting and the next status tries again', limit, async () => {
    const { page, context } = await openPage(embeddedUrl(), { bridgeDelayMs: 0, clock: true });
    try {
      await page.evaluate(() => window.__fake.navigate.push('cierre en curso'));
      const ready = { phase: 'ready', message: OPENING, percent: 100, canContinue: true, ollamaDone: true };

      await emit(page, ready);
      assert.deepEqual((({ status, navigateCalls }) => ({ status, navigateCalls }))(await view(page)),
        { status: LOADING, navigateCalls: 1 });

      await emit(page, ready);
      assert.deepEqual((({ status, navigateCalls }) => ({ status, navigateCalls }))(await view(page)),
        { status: OPENING, navigateCalls: 2 });

      // Once entering has succeeded the page neither polls nor enters again.
      const polls = await page.evaluate(() => window.__fake.count('current_status'));
      await page.clock.runFor(6000);
      await emit(page, ready);
      assert.equal(await page.evaluate(() => window.__fake.count('current_status')), polls);
      assert.equal((await view(page)).navigateCalls, 2);
    } finally {
      await context.close();
    }
  });

  test('polls current_status every 2 seconds and renders the answer', limit, async () => {
    const { page, context } = await openPage(embeddedUrl(), { bridgeDelayMs: 0, clock: true });
    try {
      assert.equal(await page.evaluate(() => window.__fake.count('current_status')), 1);
      await page.evaluate(() => {
        window.__fake.status = { phase: 'downloading', message: 'Descargando modelo', percent: 42 };
      });
      await page.clock.runFor(2000);
      assert.equal(await page.evaluate(() => window.__fake.count('current_status')), 2);
      assert.equal((await view(page)).pct, '42%');
      await page.clock.runFor(4000);
      assert.equal(await page.evaluate(() => window.__fake.count('current_status')), 4);
    } finally {
      await context.close();
    }
  });

  test('a bridge that appears 250 ms late is taken up by a retry, and the retries stop', limit, async () => {
    const { page, context } = await openPage(embeddedUrl(), { bridgeDelayMs: 250, clock: true });
    try {
      await page.clock.runFor(1000);
      const counts = await page.evaluate(() => ({
        polls: window.__fake.count('current_status'),
        listeners: window.__fake.listeners.length,
      }));
      assert.deepEqual(counts, { polls: 1, listeners: 1 });
      await emit(page, { phase: 'ollama', message: 'Preparando IA', percent: 7 });
      assert.equal((await view(page)).status, 'Preparando IA');
    } finally {
      await context.close();
    }
  });

  test('without a bridge the page tries 52 times over about 5 seconds and keeps its texts', limit, async () => {
    const { page, context } = await openPage(embeddedUrl(), { bridgeDelayMs: -1, clock: true });
    try {
      await page.clock.runFor(10000);
      const reads = await page.evaluate(() => [...new Set(window.__fake.reads)]);
      assert.equal(reads.length, 52);
      assert.equal(reads.at(-1), 5100);
      const v = await view(page);
      assert.equal(v.status, INITIAL);
      assert.equal(v.indeterminate, true);
    } finally {
      await context.close();
    }
  });

  test('the page on another host than 127.0.0.1 stays in embedded mode', limit, async () => {
    backend.reset();
    const { page, context } = await openPage(`http://localhost:${backend.port}/__splash/`, { bridgeDelayMs: 0 });
    try {
      await emit(page, { phase: 'ready', message: OPENING, percent: 100, canContinue: true, ollamaDone: true });
      assert.equal((await view(page)).navigateCalls, 1);
      assert.equal(backend.count('/api/desktop-status'), 0);
      assert.equal(backend.count('/api/health'), 0);
    } finally {
      await context.close();
    }
  });
});

describe('backend mode', () => {
  const readyBody = JSON.stringify({ phase: 'ready', message: OPENING, percent: 100,
    backendUrl: null, canContinue: true, ollamaDone: true });

  test('enters the backend root page once status and health allow it', limit, async () => {
    backend.reset();
    backend.desktopStatus.fallback = { code: 200, body: readyBody };
    const context = await browser.newContext();
    // Each page notes the length of the history it was loaded with.
    await context.addInitScript(() => sessionStorage.setItem(location.pathname, String(history.length)));
    const page = await context.newPage();
    try {
      await page.goto(backendUrl());
      await page.waitForURL(`http://127.0.0.1:${backend.port}/`, { timeout: 15000 });
      assert.match(await page.content(), /backend root/);
      assert.ok(backend.count('/api/health') >= 1);
      // location.replace leaves no history entry behind.
      const lengths = await page.evaluate(() => [sessionStorage.getItem('/__splash/'), sessionStorage.getItem('/')]);
      assert.equal(lengths[1], lengths[0]);
    } finally {
      await context.close();
    }
  });

  test('a failed health check shows the loading text and the next poll tries again', limit, async () => {
    backend.reset();
    backend.desktopStatus.fallback = { code: 200, body: readyBody };
    backend.health.queue.push({ code: 500, body: 'error' });
    const { page, context } = await openPage(backendUrl(), { clock: true });
    try {
      await waitFor(async () => backend.count('/api/health') === 1 && (await view(page)).status === LOADING,
        'the first health check and the loading text');
      assert.equal(page.url(), backendUrl());
      await page.clock.runFor(400);
      await page.waitForURL(`http://127.0.0.1:${backend.port}/`, { timeout: 15000 });
      assert.equal(backend.count('/api/health'), 2);
    } finally {
      await context.close();
    }
  });

  test('renders a JSON status answered with an error code, skips a body that is no JSON, asks every 400 ms', limit, async () => {
    backend.reset();
    backend.desktopStatus.queue.push({ code: 200, body: 'not json' });
    backend.desktopStatus.fallback = { code: 503,
      body: JSON.stringify({ phase: 'ollama', message: 'Preparando IA', percent: 42, canContinue: false, ollamaDone: false }) };
    const { page, context } = await openPage(backendUrl(), { clock: true });
    try {
      await waitFor(() => backend.count('/api/desktop-status') === 1, 'the first status request');
      assert.equal((await view(page)).status, INITIAL);
      await page.clock.runFor(400);
      await waitFor(async () => (await view(page)).pct === '42%', 'the rendered status');
      assert.equal((await view(page)).status, 'Preparando IA');
      // A long cache lifetime on the answer does not stop the page from asking again.
      await page.clock.runFor(800);
      await waitFor(() => backend.count('/api/desktop-status') === 4, 'two more status requests');
      assert.equal(backend.count('/api/health'), 0);
    } finally {
      await context.close();
    }
  });
});
