// The web page in a real browser: starts web/serve on a free 127.0.0.1 port with a spool of its
// own, drives Debian's headless chromium to the page and types applications as a person does,
// then checks the spool and the session log. One case a run (each its own ctest test); every
// process it starts is stopped, and every wait is bounded.
//
// usage: node web_test.mjs CASE --app PATH [--source DIR]
//   CASE: application | two-tabs | closed-tab | busy | stopped
// By hand:
//   pictures OUTDIR [--app PATH]   the README's screenshots of the page: menu and a filled form
//   bytes [--output PROFILE]       what the page receives for a whole artist application
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { Browser } from './cdp.mjs';

const SERVE_READY_MS = 15000; // web/serve answering on its port
const MENU_MS = 60000; // start-up banner, the introduction at its pace, the menu
const SCREEN_MS = 30000; // a form screen drawn at its pace
const ECHO_MS = 5000; // a typed answer shown on the screen
const QUIET_MS = 250; // nothing sent for this long: the program waits for a key
const ENDED_MS = 20000; // the session's line in the log after its end
const STOP_MS = 15000; // web/serve's own stop, its sessions' hang-ups included
const KEY_PAUSE_MS = 12; // between keys: a quick typist
const POLL_MS = 50;

const ROW_HINT = 44; // the menu's hint line (row 45): the program writes it from column 12,
const HINT = "if you make a wrong choice. hit 'q'"; // ten blanks first
const HINT_COLUMN = 21;

const here = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const source = resolve(option('--source', join(here, '..', '..')));
const app = option('--app', join(source, 'build-app', 'app', 'ulvo_app'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for pred() (sync or async) to be truthy, looking every POLL_MS, for at most ms.
async function until(pred, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${what}`);
    await sleep(POLL_MS);
  }
}

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// Every process below pid, from /proc (pid's children, theirs, ...).
function descendants(pid) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  for (let frontier = [pid]; frontier.length;) {
    const next = [];
    for (const [child, ppid] of parent) if (frontier.includes(ppid)) next.push(child);
    found.push(...next);
    frontier = next;
  }
  return found;
}

// Whether pid runs the program (socat's child that execs it is named socat until it does).
function programOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === realpathSync(app);
  } catch {
    return false;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z '); // not a zombie
  } catch {
    return false;
  }
}

// web/serve on a free loopback port, with a spool of its own.
class Serve {
  static async start({ sessions = 4, output = 'truecolor' } = {}) {
    const spool = mkdtempSync(join(tmpdir(), 'ulvo-web-spool-'));
    const port = await freePort();
    const child = spawn(join(source, 'web', 'serve'), ['--app', app, '--sessions', String(sessions),
      '--idle', '5', '--output', output, spool, String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
    const s = new Serve(child, spool, port);
    await until(async () => {
      if (s.exited) throw new Error(`web/serve ended at start:\n${s.output}`);
      try {
        const r = await fetch(s.url);
        return r.ok && (await r.text()).includes('xterm.js');
      } catch {
        return false;
      }
    }, SERVE_READY_MS, `web/serve on port ${port}:\n${s.output}`);
    return s;
  }

  constructor(child, spool, port) {
    this.child = child;
    this.spool = spool;
    this.port = port;
    this.url = `http://127.0.0.1:${port}/`;
    this.output = '';
    this.exited = null;
    const keep = (d) => { this.output = (this.output + d).slice(-20000); };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    this.done = new Promise((res) => child.once('exit', (code, signal) => {
      this.exited = { code, signal };
      res(this.exited);
    }));
  }

  log() {
    const p = join(this.spool, 'ulvo_app.log');
    if (!existsSync(p)) return [];
    return readFileSync(p, 'latin1').split('\n').filter(Boolean).map((line) => {
      const m = /^\S+ pid (\d+) node \S+ role (\S+) (.*) via (.*)$/.exec(line);
      assert.ok(m, `a log line of the program's form: ${line}`);
      return { pid: Number(m[1]), role: m[2], end: m[3], via: m[4] };
    });
  }

  // The files of the spool other than the log, hidden ones (temporaries) included.
  applications() {
    return readdirSync(this.spool).filter((n) => n !== 'ulvo_app.log').sort();
  }

  // Stops web/serve as Ctrl-C does and checks that nothing it started is left.
  async stop(signal = 'SIGINT') {
    if (this.exited) return this.exited;
    const started = descendants(this.child.pid);
    this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_MS);
    const exit = await this.done;
    clearTimeout(timer);
    const left = started.filter(alive);
    assert.deepEqual(left, [], `processes web/serve left behind:\n${this.output}`);
    return exit;
  }

  async cleanUp() {
    try {
      await this.stop('SIGTERM');
    } finally {
      rmSync(this.spool, { recursive: true, force: true });
    }
  }
}

// What the terminal in a tab shows.
const rowText = (tab, row) => tab.eval(`ulvo.term.buffer.active.getLine(${row}).translateToString()`);
const cursorRowText = (tab) => tab.eval('(b => b.getLine(b.cursorY).translateToString())(ulvo.term.buffer.active)');

async function waitForMenu(tab) {
  await tab.waitFor(`!!window.ulvo && ulvo.term.buffer.active.getLine(${ROW_HINT}).translateToString().includes(${JSON.stringify(HINT)})`,
    MENU_MS, 'the menu');
  // Drawn as on an 80x50 screen, though the pty under it says 0x0: the hint where the program
  // puts it, the terminal the page's 80x50.
  assert.equal((await rowText(tab, ROW_HINT)).indexOf(HINT), HINT_COLUMN);
  assert.deepEqual(await tab.eval('[ulvo.term.cols, ulvo.term.rows]'), [80, 50]);
  await quiet(tab);
}

// Waits until the program has sent nothing for QUIET_MS: it waits for a key.
async function quiet(tab, ms = SCREEN_MS) {
  let last = -1;
  let since = Date.now();
  await until(async () => {
    const n = await tab.eval('ulvo.received');
    if (n !== last) {
      last = n;
      since = Date.now();
    }
    return Date.now() - since >= QUIET_MS;
  }, ms, 'the screen to be still');
}

// The answers of the fixtures (tests/fixtures/*.asc, as tests/app_run.h types them).
const FIRST = ['zed', 'zed zedson', 'zz', 'akron', 'usa', '17', '03/04/77', '216-555-0100',
  '216-555-0199', '4 years', 'old group one', 'old group two', 'now group one', 'now group two'];
const BOARD = ['the dark side', '216-555-0123', 'ulvo rulez'];
const LAST = ['3 years', 'ansi and ascii', 'the best art', 'the best people', 'the best whq'];

// One answer typed as a person does: now and then a slip, rubbed out with Backspace.
async function typeAnswer(tab, answer, slip) {
  const keys = [...answer];
  if (slip && keys.length > 1) keys.splice(keys.length - 1, 0, 'x', 'Backspace');
  for (const k of keys) {
    await tab.press(k);
    await sleep(KEY_PAUSE_MS);
  }
  await until(async () => (await cursorRowText(tab)).includes(answer), ECHO_MS,
    `the answer '${answer}' on the screen`);
  await tab.press('Enter');
  await quiet(tab);
}

// The steps of a whole application: a role's key at the menu, a key to go on, the answers, the
// board question and, for 'y', its answers, the rest, and the confirmation.
function applicationSteps(roleKey, boardKey, { upTo = Infinity } = {}) {
  const steps = [];
  const key = (k) => steps.push(async (tab) => { await tab.press(k); await quiet(tab); });
  const answers = (list) => list.forEach((a, i) => steps.push((tab) => typeAnswer(tab, a, i % 3 === 1)));
  key(roleKey);
  key('Enter');
  answers(FIRST);
  key(boardKey);
  if (boardKey === 'y') answers(BOARD);
  answers(LAST);
  key('y');
  return steps.slice(0, upTo);
}

const fixture = (name) => readFileSync(join(source, 'tests', 'fixtures', `${name}.asc`));

async function openPage(browser, serve) {
  const tab = await browser.newTab(serve.url);
  await waitForMenu(tab);
  return tab;
}

// Waits for the log line of the session that ran as pid... or of the next session to end.
async function logLine(serve, count) {
  return until(() => serve.log().length >= count && serve.log(), ENDED_MS, `${count} line(s) in the log`);
}

function storedFile(serve, entry, role, fixtureName) {
  assert.equal(entry.role, role);
  const m = /^stored as (\S+)$/.exec(entry.end);
  assert.ok(m, `stored, not '${entry.end}'`);
  assert.match(m[1], new RegExp(`^\\d{8}T\\d{6}Z-${role}-[0-9a-f]+\\.asc$`));
  assert.ok(readFileSync(join(serve.spool, m[1])).equals(fixture(fixtureName)),
    `${m[1]} byte for byte as tests/fixtures/${fixtureName}.asc`);
  return m[1];
}

const cases = {
  // A whole application: a wrong key at the menu (a bell, shown), the artist's form typed with
  // slips and Backspace, confirmed: the file in the spool, the session ended, the page told.
  async application(browser, serve) {
    const tab = await openPage(browser, serve);
    assert.equal(await tab.eval('ulvo.renderer'), 'webgl', 'the WebGL renderer, which draws the block glyphs');
    // The frame lights up for a moment: watched as it happens, not polled.
    await tab.eval(`window.bellShown = false; new MutationObserver(() => {
      if (document.getElementById('frame').classList.contains('bell')) window.bellShown = true;
    }).observe(document.getElementById('frame'), { attributes: true }); true`);
    await tab.press('x');
    await tab.waitFor('ulvo.bells >= 1 && window.bellShown', ECHO_MS, 'the bell shown on the page');
    for (const step of applicationSteps('a', 'y')) await step(tab);
    const [entry] = await logLine(serve, 1);
    storedFile(serve, entry, 'artist', 'artist');
    assert.equal(serve.applications().length, 1);
    await tab.waitFor('ulvo.ended', ENDED_MS, 'the page to see the session end');
    assert.match(await tab.eval('document.getElementById("state").textContent'), /session has ended/);
    assert.ok(!alive(entry.pid), 'the program has ended');
  },

  // Two visitors at once, their keys interleaved: two sessions, two files, each its own.
  async 'two-tabs'(browser, serve) {
    const [artist, coder] = await Promise.all([openPage(browser, serve), openPage(browser, serve)]);
    const a = applicationSteps('a', 'y');
    const c = applicationSteps('b', 'n');
    for (let i = 0; i < Math.max(a.length, c.length); i++) {
      if (i < a.length) await a[i](artist);
      if (i < c.length) await c[i](coder);
    }
    const log = await logLine(serve, 2);
    const byRole = Object.fromEntries(log.map((e) => [e.role, e]));
    const names = [storedFile(serve, byRole.artist, 'artist', 'artist'),
      storedFile(serve, byRole.coder, 'coder', 'coder_noboard')];
    assert.notEqual(byRole.artist.pid, byRole.coder.pid);
    assert.deepEqual(serve.applications(), names.sort());
  },

  // A tab closed in the middle of the courier's form: a hang-up; nothing in the spool, not even
  // a temporary file, and the program gone.
  async 'closed-tab'(browser, serve) {
    const tab = await openPage(browser, serve);
    for (const step of applicationSteps('d', 'y', { upTo: 8 })) await step(tab);
    await tab.close();
    const [entry] = await logLine(serve, 1);
    assert.equal(entry.role, 'courier');
    assert.equal(entry.end, 'hang-up');
    assert.deepEqual(serve.applications(), []);
    await until(() => !alive(entry.pid), ENDED_MS, 'the program to end');
  },

  // One line (--sessions 1) and two visitors: the second waits, told so, with no program of its
  // own, until the first quits; then it gets the menu.
  async busy(browser, serve) {
    const first = await openPage(browser, serve);
    const second = await browser.newTab(serve.url);
    await second.waitFor('/every line is taken/.test(document.getElementById("state").textContent)',
      ECHO_MS, 'the second visitor told to wait');
    assert.equal(await second.eval('ulvo.received'), 0);
    assert.equal(descendants(serve.child.pid).filter((p) => programOf(p)).length, 1, 'one program');
    await first.press('q');
    await quiet(first);
    await first.press('y');
    await waitForMenu(second);
    const [entry] = await logLine(serve, 1);
    assert.equal(entry.end, 'quit');
  },

  // web/serve stopped (Ctrl-C) while a visitor is at the menu: the session ends as a hang-up,
  // nothing is stored, and no process web/serve started is left (Serve.stop checks).
  async stopped(browser, serve) {
    const tab = await openPage(browser, serve);
    await tab.press('a');
    await quiet(tab);
    const exit = await serve.stop('SIGINT');
    assert.equal(exit.code, 130, `web/serve's status after Ctrl-C:\n${serve.output}`);
    const [entry] = serve.log();
    assert.ok(entry, 'the session logged its end');
    assert.equal(entry.end, 'hang-up');
    assert.deepEqual(serve.applications(), []);
    await tab.waitFor('ulvo.ended', ENDED_MS, 'the page to see the session end');
  },
};

// By hand: the README's pictures of the page, at the menu and at a filled form.
async function pictures(browser, serve, outDir) {
  const tab = await openPage(browser, serve);
  await tab.eval('ulvo.term.options.cursorBlink = false'); // caught with the cursor shown
  await sleep(500);
  writeFileSync(join(outDir, 'web-menu.png'), await tab.screenshot());
  for (const step of applicationSteps('a', 'y').slice(0, -1)) await step(tab);
  await sleep(500);
  writeFileSync(join(outDir, 'web-form.png'), await tab.screenshot());
}

// By hand: the bytes the page receives (the program's output, as the WebSocket brings it) up to
// the menu, up to a filled artist's form and for the whole session, in an output profile.
async function bytes(browser, serve) {
  const tab = await openPage(browser, serve);
  const menu = await tab.eval('ulvo.received');
  const steps = applicationSteps('a', 'y');
  for (const step of steps.slice(0, -1)) await step(tab);
  const form = await tab.eval('ulvo.received');
  await steps[steps.length - 1](tab);
  await tab.waitFor('ulvo.ended', ENDED_MS, 'the session to end');
  const total = await tab.eval('ulvo.received');
  console.log(`--output ${option('--output', 'truecolor')}: menu ${menu}, form ${form}, whole session ${total} bytes`);
}

const byHand = { pictures: (b, s) => pictures(b, s, resolve(argv[1])), bytes };

async function main() {
  const name = argv[0];
  if (!cases[name] && !byHand[name]) {
    console.error(`usage: node web_test.mjs ${Object.keys(cases).join('|')} --app PATH [--source DIR]\n` +
      '       node web_test.mjs pictures OUTDIR | bytes [--output PROFILE]');
    process.exit(2);
  }
  const serve = await Serve.start({ sessions: name === 'busy' ? 1 : 4, output: option('--output', 'truecolor') });
  let browser;
  try {
    browser = await Browser.launch();
    await (cases[name] ?? byHand[name])(browser, serve);
    console.log(`web ${name}: passed`);
  } catch (e) {
    console.error(`web ${name}: FAILED\n${e.stack}\n--- web/serve said:\n${serve.output}`);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    await serve.cleanUp();
  }
}

await main();
