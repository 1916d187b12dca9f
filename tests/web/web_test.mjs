// The web page in a real browser: starts ulvo_web on a free 127.0.0.1 port with a spool of its
// own, drives Debian's headless chromium to the page and types applications as a person does,
// then checks the spool and the session log. One case a run (each its own ctest test); every
// process it starts is stopped, and every wait is bounded.
//
// usage: node web_test.mjs CASE --app PATH --bridge PATH [--source DIR]
//   CASE: application | two-tabs | closed-tab | busy | stopped | origin | pixels | phone | proxy |
//         paste
// By hand:
//   pictures OUTDIR [--app PATH] [--bridge PATH]   the web guide's screenshots: menu and a filled form
//   bytes [--output PROFILE]       what the page receives for a whole artist application
import { spawn } from 'node:child_process';
import { createServer as createHttpServer } from 'node:http';
import { connect } from 'node:net';
import { existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { Browser, decodePng } from './cdp.mjs';

const SERVE_READY_MS = 15000; // ulvo_web answering on its port
const MENU_MS = 60000; // start-up banner, the introduction at its pace, the menu
const SCREEN_MS = 30000; // a form screen drawn at its pace
const ECHO_MS = 30000; // a typed answer shown on the screen (a bound for a slow machine)
const QUIET_MS = 150; // nothing sent for this long: the program waits for a key
const ENDED_MS = 20000; // the session's line in the log after its end
const STOP_MS = 15000; // ulvo_web's own stop, its sessions' hang-ups included
const KEY_PAUSE_MS = 4; // between keys: a quick typist (the key's own round trip comes on top)
const POLL_MS = 50;

const ROW_HINT = 44; // the menu's hint line (row 45): the program writes it from column 12,
const HINT = "if you make a wrong choice. hit 'q'"; // ten blanks first
const HINT_COLUMN = 21;
const BANNER = 'ulvo app initializing'; // the top row until the introduction replaces it
const PASTE_BYTES = 64 * 1024; // far more than the pty's buffer and what the program keeps of it

const here = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const source = resolve(option('--source', join(here, '..', '..')));
const app = option('--app', join(source, 'build-app', 'app', 'ulvo_app'));
const bridgeProgram = option('--bridge', join(dirname(app), 'ulvo_web'));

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

// Whether pid runs the program.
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

// ulvo_web on a free loopback port, with a spool of its own.
class Bridge {
  static async start({ sessions = 4, output = 'truecolor', args = [] } = {}) {
    const spool = mkdtempSync(join(tmpdir(), 'ulvo-web-spool-'));
    const port = await freePort();
    const child = spawn(bridgeProgram, ['--app', app, '--sessions', String(sessions),
      '--idle', '5', '--output', output, ...args, spool, String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
    const s = new Bridge(child, spool, port);
    await until(async () => {
      if (s.exited) throw new Error(`ulvo_web ended at start:\n${s.output}`);
      try {
        const r = await fetch(s.url);
        return r.ok && (await r.text()).includes('xterm.js');
      } catch {
        return false;
      }
    }, SERVE_READY_MS, `ulvo_web on port ${port}:\n${s.output}`);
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

  // Stops ulvo_web as Ctrl-C does and checks that nothing it started is left.
  async stop(signal = 'SIGINT') {
    if (this.exited) return this.exited;
    const started = descendants(this.child.pid);
    this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_MS);
    const exit = await this.done;
    clearTimeout(timer);
    const left = started.filter(alive);
    assert.deepEqual(left, [], `processes ulvo_web left behind:\n${this.output}`);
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

// The menu in the program's 80x25 view (a phone's, the size told to the pty): the part of the
// screen around the cursor, at the menu's question, with no notice asking for 80x50 (the page
// chose the size itself: the bridge tells the program so).
const MENU_QUESTION = 'your choice:';
async function waitForSmallMenu(tab) {
  await tab.waitFor(`!!window.ulvo && ulvo.term.rows === 25 &&
    ulvo.term.buffer.active.getLine(ulvo.term.buffer.active.cursorY).translateToString().includes(${JSON.stringify(MENU_QUESTION)})`,
  MENU_MS, 'the menu in the small view');
  await quiet(tab);
  for (let row = 0; row < 25; row++) {
    assert.doesNotMatch(await rowText(tab, row), /Please make this window/, `no notice on row ${row + 1}`);
  }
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

// How keys reach the page: a keyboard's key events, or a phone's on-screen keyboard, which
// inserts text into the focused field and sends Backspace and Enter as key events.
const keyboard = (tab, k) => tab.press(k);
const phoneKeyboard = (tab, k) => (k === 'Enter' || k === 'Backspace' ? tab.press(k) : tab.insertText(k));
// Or each answer pasted whole (where the test is about something else than typing).
const pasting = Object.assign((tab, k) => phoneKeyboard(tab, k), { whole: true });

// One answer typed as a person does: now and then a slip, rubbed out with Backspace.
async function typeAnswer(tab, answer, slip, type = keyboard) {
  const keys = type.whole ? [answer] : [...answer];
  if (slip && keys.length > 1) keys.splice(keys.length - 1, 0, 'x', 'Backspace');
  for (const k of keys) {
    await type(tab, k);
    await sleep(KEY_PAUSE_MS);
  }
  await until(async () => (await cursorRowText(tab)).includes(answer), ECHO_MS,
    `the answer '${answer}' on the screen`);
  await type(tab, 'Enter');
  await quiet(tab);
}

// The steps of a whole application: a role's key at the menu, a key to go on, the answers, the
// board question and, for 'y', its answers, the rest, and the confirmation.
function applicationSteps(roleKey, boardKey, { upTo = Infinity, type = keyboard } = {}) {
  const steps = [];
  const key = (k) => steps.push(async (tab) => { await type(tab, k); await quiet(tab); });
  const answers = (list) => list.forEach((a, i) => steps.push((tab) => typeAnswer(tab, a, i % 3 === 1, type)));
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

async function openPage(browser, bridge) {
  const tab = await browser.newTab(bridge.url);
  await waitForMenu(tab);
  return tab;
}

// Waits for the log line of the session that ran as pid... or of the next session to end.
async function logLine(bridge, count) {
  return until(() => bridge.log().length >= count && bridge.log(), ENDED_MS, `${count} line(s) in the log`);
}

function storedFile(bridge, entry, role, fixtureName) {
  assert.equal(entry.role, role);
  const m = /^stored as (\S+)$/.exec(entry.end);
  assert.ok(m, `stored, not '${entry.end}'`);
  assert.match(m[1], new RegExp(`^\\d{8}T\\d{6}Z-${role}-[0-9a-f]+\\.asc$`));
  assert.ok(readFileSync(join(bridge.spool, m[1])).equals(fixture(fixtureName)),
    `${m[1]} byte for byte as tests/fixtures/${fixtureName}.asc`);
  return m[1];
}

// A page of another site: served by the test on another free port of 127.0.0.1, it tries to open
// a session on ulvo_web's port and says how that went ('open' or 'refused').
async function otherSite(target) {
  const page = `<!doctype html><script>
    const s = new WebSocket(${JSON.stringify(target)});
    s.onopen = () => { window.result = 'open'; };
    s.onclose = () => { window.result = window.result || 'refused'; };
  </script>`;
  const server = createHttpServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${port}/`, origin: `http://127.0.0.1:${port}`, close: () => server.close() };
}

// The status of a WebSocket handshake for a session with the Origin header given (none: null),
// as a client that is no browser sends it; a session opened is closed again at once.
function handshake(port, origin) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    let answer = '';
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no answer to the handshake')); }, ECHO_MS);
    socket.on('connect', () => socket.write(['GET /session HTTP/1.1', `Host: 127.0.0.1:${port}`,
      'Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
      'Sec-WebSocket-Version: 13', ...(origin === null ? [] : [`Origin: ${origin}`]), '', ''].join('\r\n')));
    socket.on('data', (d) => {
      answer += d.toString('latin1');
      const m = /^HTTP\/1\.1 (\d+)/.exec(answer);
      if (m) {
        clearTimeout(timer);
        socket.destroy();
        resolve(Number(m[1]));
      }
    });
    socket.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

// What ulvo_web said that is not one of its own two lines (its start and its stop): a trace of a
// crash, a program it had to kill.
const strangeOutput = (s) => s.output.split('\n').filter((l) => l &&
  !/^ulvo_web: the application form on /.test(l) && l !== 'ulvo_web: stopped; every session was hung up');

// The processes ulvo_web runs (its visitors' programs: it holds their ptys itself).
function sessionProcesses(bridge) {
  return descendants(bridge.child.pid).filter(alive);
}

// The menu as the visitor sees it, checked in a screenshot: the longest run of full blocks of one
// colour on the screen, sampled along the middle of its row, has no dark column (each glyph meets
// the next) and is the cells' own colour where the terminal's cells put it (the whole screen
// drawn in its place, not a part of it magnified); the screen is 4:3 (80x50) and the line under
// it at least 12 CSS px.
async function menuLooksRight(tab, what) {
  const run = await tab.eval(`(() => {
    const b = ulvo.term.buffer.active, c = b.getNullCell();
    let best = { length: 0 };
    for (let y = 0; y < ulvo.term.rows; y++) {
      const line = b.getLine(y);
      for (let x = 0, start = 0, fg = -1; x < 80; x++) {
        line.getCell(x, c);
        const block = c.getChars() === '\\u2588' && c.isFgRGB() && c.getFgColor() !== 0;
        if (!block) { fg = -1; continue; }
        if (c.getFgColor() !== fg) { start = x; fg = c.getFgColor(); }
        if (x - start + 1 > best.length) best = { row: y, start, length: x - start + 1, fg };
      }
    }
    return best;
  })()`);
  assert.ok(run.length >= 4, `${what}: a run of full blocks on the menu`);
  const box = await tab.eval(`(() => {
    const r = document.querySelector('#terminal .xterm-screen').getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, innerWidth,
      about: parseFloat(getComputedStyle(document.getElementById('about')).fontSize) };
  })()`);
  assert.ok(Math.abs(box.w / box.h - 4 / 3) < 0.01, `${what}: the screen 4:3, not ${box.w}x${box.h}`);
  assert.ok(box.about >= 12, `${what}: the line under the screen at ${box.about} px`);
  await tab.eval('ulvo.term.options.cursorBlink = false');
  await sleep(300);
  const png = decodePng(await tab.screenshot());
  const ratio = png.width / box.innerWidth; // device pixels a CSS pixel
  const cellW = (box.w / 80) * ratio;
  const cellH = (box.h / 50) * ratio;
  const left = box.x * ratio + run.start * cellW;
  const y = Math.round(box.y * ratio + (run.row + 0.5) * cellH);
  const dark = [];
  for (let x = Math.ceil(left + 0.25 * cellW); x <= Math.floor(left + (run.length - 0.25) * cellW); x++) {
    if (Math.max(...png.at(x, y)) < 48) dark.push(x);
  }
  assert.deepEqual(dark, [], `${what}: dark columns in the run of ${run.length} blocks on row ${run.row + 1}`);
  const want = [run.fg >> 16, (run.fg >> 8) & 0xff, run.fg & 0xff];
  for (let i = 0; i < run.length; i++) {
    const got = png.at(Math.round(left + (i + 0.5) * cellW), y);
    assert.ok(got.every((v, k) => Math.abs(v - want[k]) <= 24),
      `${what}: block ${i + 1} of row ${run.row + 1} is [${got}], not [${want}]`);
  }
}

// Debian's nginx on a free loopback port with the example's location for the page, in a folder of
// its own, in the foreground; its server block also takes the visitor's address from X-Real-IP,
// standing in for a visitor from elsewhere (on loopback every peer is 127.0.0.1).
async function startNginx(port, bridgePort) {
  const block = readFileSync(join(source, 'docs', 'examples', 'nginx-ulvo_app.conf'), 'utf8');
  const [httpPart, serverPart] = block.split('# in the site\'s server block');
  const dir = mkdtempSync(join(tmpdir(), 'ulvo-web-nginx-'));
  const conf = `daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events {}
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
${httpPart}
  server {
    listen 127.0.0.1:${port};
    set_real_ip_from 127.0.0.1;
    real_ip_header X-Real-IP;
${serverPart.replaceAll('127.0.0.1:8080', `127.0.0.1:${bridgePort}`)}
  }
}
`;
  writeFileSync(join(dir, 'nginx.conf'), conf);
  const child = spawn('nginx', ['-p', dir, '-e', join(dir, 'error.log'), '-c', join(dir, 'nginx.conf')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  const done = new Promise((r) => child.once('exit', r));
  const url = `http://127.0.0.1:${port}/apply/`;
  await until(async () => {
    if (child.exitCode !== null) throw new Error(`nginx ended: ${errors}`);
    try {
      return (await fetch(url)).ok;
    } catch {
      return false;
    }
  }, SERVE_READY_MS, `nginx on port ${port}`);
  return {
    url,
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      child.kill('SIGQUIT');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_MS);
      await done;
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const cases = {
  // A whole application: a wrong key at the menu (a bell, shown), the artist's form typed with
  // slips and Backspace, confirmed: the file in the spool, the session ended, the page told.
  // The visitor's own X-Forwarded-For is ignored (no --behind-proxy): the log names the peer.
  async application(browser, bridge) {
    const tab = await browser.newTab(bridge.url, { headers: { 'X-Forwarded-For': '203.0.113.66' } });
    await waitForMenu(tab);
    assert.equal(await tab.eval('ulvo.renderer'), 'webgl', 'the WebGL renderer, which draws the block glyphs');
    // The frame lights up for a moment: watched as it happens, not polled.
    await tab.eval(`window.bellShown = false; new MutationObserver(() => {
      if (document.getElementById('frame').classList.contains('bell')) window.bellShown = true;
    }).observe(document.getElementById('frame'), { attributes: true }); true`);
    await tab.press('x');
    await tab.waitFor('ulvo.bells >= 1 && window.bellShown', ECHO_MS, 'the bell shown on the page');
    for (const step of applicationSteps('a', 'y')) await step(tab);
    const [entry] = await logLine(bridge, 1);
    storedFile(bridge, entry, 'artist', 'artist');
    assert.equal(entry.via, 'web 127.0.0.1');
    assert.equal(bridge.applications().length, 1);
    await tab.waitFor('ulvo.ended', ENDED_MS, 'the page to see the session end');
    assert.match(await tab.eval('document.getElementById("state").textContent'), /session has ended/);
    assert.ok(!alive(entry.pid), 'the program has ended');
  },

  // Two visitors at once, typing at the same time: two sessions, two files, each its own.
  async 'two-tabs'(browser, bridge) {
    const [artist, coder] = await Promise.all([openPage(browser, bridge), openPage(browser, bridge)]);
    const typeAll = async (steps, tab) => {
      for (const step of steps) await step(tab);
    };
    await Promise.all([typeAll(applicationSteps('a', 'y'), artist),
      typeAll(applicationSteps('b', 'n'), coder)]);
    const log = await logLine(bridge, 2);
    const byRole = Object.fromEntries(log.map((e) => [e.role, e]));
    const names = [storedFile(bridge, byRole.artist, 'artist', 'artist'),
      storedFile(bridge, byRole.coder, 'coder', 'coder_noboard')];
    assert.notEqual(byRole.artist.pid, byRole.coder.pid);
    assert.deepEqual(bridge.applications(), names.sort());
  },

  // A tab closed in the middle of the courier's form: a hang-up; nothing in the spool, not even
  // a temporary file, and the program gone.
  async 'closed-tab'(browser, bridge) {
    const tab = await openPage(browser, bridge);
    for (const step of applicationSteps('d', 'y', { upTo: 8 })) await step(tab);
    await tab.close();
    const [entry] = await logLine(bridge, 1);
    assert.equal(entry.role, 'courier');
    assert.equal(entry.end, 'hang-up');
    assert.deepEqual(bridge.applications(), []);
    await until(() => !alive(entry.pid), ENDED_MS, 'the program to end');
  },

  // One line (--sessions 1) and two visitors: the second waits, told so, with no program of its
  // own, until the first quits; then it gets the menu.
  async busy(browser, bridge) {
    const first = await openPage(browser, bridge);
    const second = await browser.newTab(bridge.url);
    await second.waitFor('/every line is taken/.test(document.getElementById("state").textContent)',
      ECHO_MS, 'the second visitor told to wait');
    assert.equal(await second.eval('ulvo.received'), 0);
    assert.equal(descendants(bridge.child.pid).filter((p) => programOf(p)).length, 1, 'one program');
    await first.press('q');
    await quiet(first);
    await first.press('y');
    await waitForMenu(second);
    const [entry] = await logLine(bridge, 1);
    assert.equal(entry.end, 'quit');
  },

  // ulvo_web stopped by Ctrl-C, SIGTERM or SIGHUP while a visitor is at the menu: status 0 (a
  // service stopped as asked), the session ends as a hang-up, nothing is stored, no process
  // ulvo_web started is left (Bridge.stop checks), and what it said on the way out is its own
  // lines, no trace of a crash.
  async stopped(browser, bridge) {
    const others = await Promise.all([Bridge.start(), Bridge.start()]);
    try {
      const table = [[bridge, 'SIGINT'], [others[0], 'SIGTERM'], [others[1], 'SIGHUP']];
      await Promise.all(table.map(async ([s, signal]) => {
        const tab = await openPage(browser, s);
        await tab.press('a');
        await quiet(tab);
        const exit = await s.stop(signal);
        assert.equal(exit.code, 0, `ulvo_web's status after ${signal}:\n${s.output}`);
        const [entry] = s.log();
        assert.ok(entry, `the session logged its end (${signal})`);
        assert.equal(entry.end, 'hang-up', signal);
        assert.deepEqual(s.applications(), []);
        assert.deepEqual(strangeOutput(s), [], `ulvo_web's output on ${signal}`);
        await tab.waitFor('ulvo.ended', ENDED_MS, 'the page to see the session end');
      }));
    } finally {
      for (const s of others) await s.cleanUp();
    }
  },

  // A page of another site (another port of 127.0.0.1) cannot open a session: refused before
  // anything starts. A client that is no browser gets 403 for every origin but the page's own
  // (the address listened on, or localhost at its port), or the one named with --origin, compared
  // whole: scheme, host and port.
  async origin(browser, bridge) {
    const other = await otherSite(`ws://127.0.0.1:${bridge.port}/session`);
    try {
      const tab = await browser.newTab(other.url);
      await tab.waitFor('window.result', ECHO_MS, 'the other page to try');
      assert.equal(await tab.eval('window.result'), 'refused');
      assert.equal(await handshake(bridge.port, other.origin), 403);
      assert.deepEqual(sessionProcesses(bridge), [], 'nothing started for another origin');
      assert.deepEqual(bridge.log(), []);
    } finally {
      other.close();
    }
    const own = `http://127.0.0.1:${bridge.port}`;
    const named = await Bridge.start({ args: ['--origin', 'https://example.org'] });
    try {
      const table = [
        [bridge, own, 101], [bridge, `http://localhost:${bridge.port}`, 101],
        [bridge, 'http://localhost:1', 403], [bridge, 'null', 403], [bridge, null, 403],
        [named, 'https://example.org', 101], [named, 'https://example.org:8443', 403],
        [named, `http://127.0.0.1:${named.port}`, 403], [named, 'http://example.org', 403],
        [named, 'https://example.org.example.net', 403],
      ];
      for (const [s, origin, status] of table) {
        assert.equal(await handshake(s.port, origin), status, `Origin ${origin} on ${s === named ? '--origin https://example.org' : 'the default'}`);
      }
    } finally {
      await named.cleanUp();
    }
  },

  // The menu's pixels at device pixel ratios 1, 2 and 3 under emulation, on a large screen, and in
  // the DOM renderer (a browser without WebGL) at ratios 1 and 2 (see menuLooksRight); then a
  // whole application at ratio 2 in the DOM renderer.
  async pixels(browser, bridge, launch) {
    const noWebgl = await launch({ extraArgs: ['--disable-webgl'] });
    const table = [
      [browser, 'webgl', { deviceScaleFactor: 1 }], [browser, 'webgl', { deviceScaleFactor: 2 }],
      [browser, 'webgl', { deviceScaleFactor: 3 }],
      [browser, 'webgl', { width: 2560, height: 1440, deviceScaleFactor: 1 }],
      [noWebgl, 'dom', { deviceScaleFactor: 1 }], [noWebgl, 'dom', { deviceScaleFactor: 2 }],
    ];
    const tabs = await Promise.all(table.map(async ([b, renderer, device]) => {
      const tab = await b.newTab(bridge.url, device);
      await waitForMenu(tab);
      const what = `${renderer} at ratio ${device.deviceScaleFactor}${device.width ? ` on ${device.width}x${device.height}` : ''}`;
      assert.equal(await tab.eval('ulvo.renderer'), renderer, what);
      assert.equal(await tab.eval('devicePixelRatio'), device.deviceScaleFactor, what);
      return { tab, what };
    }));
    for (const { tab, what } of tabs) await menuLooksRight(tab, what);
    const dom2 = tabs[5].tab;
    for (const step of applicationSteps('b', 'n', { type: pasting })) await step(dom2);
    const entry = (await logLine(bridge, 1)).find((e) => e.role === 'coder');
    storedFile(bridge, entry, 'coder', 'coder_noboard');
  },

  // A phone held sideways (Chromium's mobile emulation with touch, 844x390 at ratio 3): the
  // program's 80x25 view, told to the pty, at a readable font, without the notice asking for
  // 80x50, and the line under it saying how to type; a tap gives the terminal the focus
  // (the on-screen keyboard), and a whole application typed as a phone's keyboard types it is
  // stored. Held upright, the page says to turn it.
  async phone(browser, bridge) {
    const tab = await browser.newTab(bridge.url,
      { width: 844, height: 390, deviceScaleFactor: 3, mobile: true, touch: true });
    await waitForSmallMenu(tab);
    assert.ok(await tab.eval('ulvo.fontPx') >= 9, `a font of ${await tab.eval('ulvo.fontPx')} CSS px`);
    assert.ok(await tab.eval('parseFloat(getComputedStyle(document.getElementById("about")).fontSize)') >= 12);
    // The line under the screen says what the small view is and how to type, not just the bell.
    assert.match(await tab.eval(`(() => { const e = document.getElementById('small-what');
      return getComputedStyle(e).display !== 'none' && e.getBoundingClientRect().height > 0 ? e.textContent : ''; })()`),
    /tap the screen to type/);
    assert.equal(await tab.eval('getComputedStyle(document.getElementById("what")).display'), 'none');
    await tab.eval('document.activeElement.blur(), true');
    const spot = await tab.eval(`(() => { const r = document.getElementById('frame').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    await tab.tap(spot.x, spot.y);
    await tab.waitFor('document.activeElement === ulvo.term.textarea', ECHO_MS, 'the terminal focused by a tap');
    for (const step of applicationSteps('d', 'y', { type: phoneKeyboard })) await step(tab);
    const [entry] = await logLine(bridge, 1);
    storedFile(bridge, entry, 'courier', 'courier');
    await tab.emulate({ width: 390, height: 844, deviceScaleFactor: 3, mobile: true });
    await tab.waitFor(`getComputedStyle(document.getElementById('turn')).display !== 'none' &&
      getComputedStyle(document.getElementById('screen')).display === 'none'`, ECHO_MS, 'the note to turn the phone');
  },

  // Behind the example's nginx location, ulvo_web started as the web guide says (--behind-proxy,
  // --origin the site's): the page and its session under /apply/, and the log names the address
  // nginx put last in X-Forwarded-For, not the one the visitor sent before it, nor nginx's own.
  async proxy(browser) {
    const port = await freePort();
    const bridge = await Bridge.start({ args: ['--behind-proxy', '--origin', `http://127.0.0.1:${port}`] });
    const nginx = await startNginx(port, bridge.port).catch(async (e) => { await bridge.cleanUp(); throw e; });
    try {
      const tab = await browser.newTab(nginx.url,
        { headers: { 'X-Real-IP': '198.51.100.7', 'X-Forwarded-For': '203.0.113.66' } });
      await waitForMenu(tab);
      await tab.press('q');
      await quiet(tab);
      await tab.press('y');
      const [entry] = await logLine(bridge, 1);
      assert.equal(entry.end, 'quit');
      assert.equal(entry.via, 'web 198.51.100.7');
    } finally {
      await nginx.stop();
      await bridge.cleanUp();
    }
  },

  // 64 KB pasted during the introduction, as one insertion into the page (one WebSocket message):
  // the bridge blocks writing it into the pty while the program's output waits, and the program
  // keeps taking keys in meanwhile (those past its bound dropped with the bell), so neither side
  // blocks the other for good. The menu comes, the kept keys ring there as wrong keys, then a
  // whole application typed is stored, and ulvo_web stops cleanly after.
  async paste(browser, bridge) {
    const tab = await browser.newTab(bridge.url);
    const top = `ulvo.term.buffer.active.getLine(0).translateToString().startsWith(${JSON.stringify(BANNER)})`;
    await tab.waitFor(`!!window.ulvo && ${top}`, MENU_MS, 'the banner');
    await tab.waitFor(`!(${top})`, MENU_MS, 'the introduction to replace the banner');
    assert.ok(!(await rowText(tab, ROW_HINT)).includes(HINT), 'the introduction over before the paste');
    await tab.insertText('x'.repeat(PASTE_BYTES));
    await waitForMenu(tab);
    assert.ok(await tab.eval('ulvo.bells') >= 1, 'the pasted keys rung as wrong keys at the menu');
    for (const step of applicationSteps('a', 'y', { type: pasting })) await step(tab);
    const [entry] = await logLine(bridge, 1);
    storedFile(bridge, entry, 'artist', 'artist');
    assert.equal(bridge.applications().length, 1);
    await tab.waitFor('ulvo.ended', ENDED_MS, 'the page to see the session end');
    const exit = await bridge.stop('SIGINT');
    assert.equal(exit.code, 0, `ulvo_web's status after SIGINT:\n${bridge.output}`);
    assert.deepEqual(strangeOutput(bridge), [], 'ulvo_web\'s output');
  },
};

// By hand: the web guide's pictures of the page, at the menu and at a filled form.
async function pictures(browser, bridge, outDir) {
  const tab = await openPage(browser, bridge);
  await tab.eval('ulvo.term.options.cursorBlink = false'); // caught with the cursor shown
  await sleep(500);
  writeFileSync(join(outDir, 'web-menu.png'), await tab.screenshot());
  for (const step of applicationSteps('a', 'y').slice(0, -1)) await step(tab);
  await sleep(500);
  writeFileSync(join(outDir, 'web-form.png'), await tab.screenshot());
}

// By hand: the bytes the page receives (the program's output, as the WebSocket brings it) up to
// the menu, up to a filled artist's form and for the whole session, in an output profile.
async function bytes(browser, bridge) {
  const tab = await openPage(browser, bridge);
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
  // How each case's ulvo_web runs: one line for busy, room for every tab of pixels (proxy starts
  // one of its own behind nginx).
  const setups = { busy: { sessions: 1 }, pixels: { sessions: 8 } };
  const bridge = await Bridge.start({ sessions: 4, output: option('--output', 'truecolor'), ...setups[name] });
  const browsers = [];
  const launch = async (options) => {
    const b = await Browser.launch(options);
    browsers.push(b);
    return b;
  };
  try {
    const browser = await launch();
    await (cases[name] ?? byHand[name])(browser, bridge, launch);
    console.log(`web ${name}: passed`);
  } catch (e) {
    console.error(`web ${name}: FAILED\n${e.stack}\n--- ulvo_web said:\n${bridge.output}`);
    process.exitCode = 1;
  } finally {
    for (const b of browsers) await b.close();
    await bridge.cleanUp();
  }
}

await main();
