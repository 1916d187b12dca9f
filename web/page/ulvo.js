// The page's side of the application form: an xterm.js terminal with the VGA palette, 80x50 (or
// the program's 80x25 view on a phone), stretched to the PC monitor's 4:3 shape by one transform
// of the whole screen, joined to the server's WebSocket (binary frames both ways). It only shows
// what the program sends and sends what is typed: it draws nothing on the terminal itself and
// keeps nothing; the one thing it tells the server is the screen's size, when it opens.
(() => {
  'use strict';

  const COLS = 80; // the PC's text screen
  const FULL_ROWS = 50;
  const SMALL_ROWS = 25; // the program's small view, for a screen too small for 50 readable rows
  const CELL_ASPECT = 1.2; // a cell's height over its width: 80x50 cells filled a 4:3 picture
  const BASE_FONT_PX = 20; // the font size the cells are first measured at
  const MIN_FONT_PX = 4; // below this the page gives up shrinking
  const READABLE_FONT_PX = 9; // below this on a touch screen: the small view
  const LINE_PER_FONT_PX = 1.17; // a row's height for a font of 1 px (the monospace fonts' own)
  const FRAME_PX = 4; // the bell's frame around the screen, each side
  const RETRY_MS = 2000; // every line taken: how often the page asks again
  const BELL_SHOWN_MS = 200; // how long the frame lights up for a bell
  const BELL_HZ = 896; // the PC BIOS's beep: its timer's 1193182 Hz divided by 1331
  const BELL_SECONDS = 0.15;
  const BELL_VOLUME = 0.05;

  // The VGA's 16 text colours as its DAC holds them by default, in ANSI order (ANSI 3 is the
  // VGA's brown, not a dark yellow): the `16` output profile is exact with this theme.
  const theme = {
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
    brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
    foreground: '#aaaaaa', background: '#000000',
    cursor: '#aaaaaa', cursorAccent: '#000000',
    selectionBackground: '#aaaaaa', selectionForeground: '#000000',
  };

  const screenBox = document.getElementById('screen');
  const frame = document.getElementById('frame');
  const element = document.getElementById('terminal');
  const about = document.getElementById('about');
  const stateLine = document.getElementById('state');
  const bellMark = document.getElementById('bell');

  // A touch screen too small for 80x50 at a readable font, even held sideways (a phone), gets the
  // program's 80x25 view: the pty is told that size when the session opens.
  function rowsForThisScreen() {
    const touch = window.matchMedia && window.matchMedia('(pointer: coarse)').matches;
    if (!touch) return FULL_ROWS;
    const long = Math.max(window.innerWidth, window.innerHeight);
    const short = Math.min(window.innerWidth, window.innerHeight);
    const height = Math.min(short * 0.85, (long * FULL_ROWS * CELL_ASPECT) / COLS);
    return height / FULL_ROWS / LINE_PER_FONT_PX < READABLE_FONT_PX ? SMALL_ROWS : FULL_ROWS;
  }
  const ROWS = rowsForThisScreen();
  if (ROWS === SMALL_ROWS) document.body.classList.add('small');

  const term = new Terminal({
    cols: COLS,
    rows: ROWS,
    theme,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
    fontSize: BASE_FONT_PX,
    lineHeight: 1,
    letterSpacing: 0, // never: the 4:3 shape comes from the transform, so glyphs meet
    customGlyphs: true, // blocks, shades and box lines drawn to fill the cell, as on the PC
    rescaleOverlappingGlyphs: true,
    cursorStyle: 'underline', // the PC's own cursor, until the program sets another
    cursorBlink: true,
    scrollback: 0, // a PC screen has no scrollback
    drawBoldTextInBrightColors: false, // the program sends bright colours as colours
    minimumContrastRatio: 1, // the colours exactly as sent
  });
  term.open(element);

  // The WebGL renderer draws the custom glyphs; without WebGL the DOM renderer draws them with
  // the font, which at letter spacing 0 fills the cells as well.
  let renderer = 'dom';
  try {
    const webgl = new WebglAddon.WebglAddon();
    webgl.onContextLoss(() => {
      webgl.dispose();
      renderer = 'dom';
    });
    term.loadAddon(webgl);
    renderer = 'webgl';
  } catch (e) {
    renderer = 'dom';
  }

  // Scales the screen to the window. The font size is the one whose cells fill the height; then
  // one transform stretches the whole screen to the PC's shape (its cells 1.2 times as high as
  // wide), so every glyph is drawn as the font has it, only wider, and nothing is spaced apart.
  // The frame around it takes the stretched size in the page's layout.
  const screenElement = element.querySelector('.xterm-screen');
  let scale = { x: 1, y: 1 };
  function fit() {
    const availW = screenBox.clientWidth - 2 * FRAME_PX;
    const availH = screenBox.clientHeight - 2 * FRAME_PX;
    if (availW <= 0 || availH <= 0) return;
    const aspect = COLS / (ROWS * CELL_ASPECT);
    const height = Math.min(availH, availW / aspect);
    const width = height * aspect;
    const natural = () => ({ w: screenElement.offsetWidth, h: screenElement.offsetHeight });
    let size = term.options.fontSize;
    for (let round = 0; round < 4; round++) { // the cells round to device pixels: measure again
      const n = natural();
      const next = Math.max(MIN_FONT_PX, Math.floor((height / (n.h / size)) * 4) / 4);
      if (next === size) break;
      term.options.fontSize = size = next;
    }
    const n = natural();
    scale = { x: width / n.w, y: height / n.h };
    element.style.transform = `scale(${scale.x}, ${scale.y})`;
    frame.style.width = `${width}px`;
    frame.style.height = `${height}px`;
    // The line under the screen: in step with the screen's own letters, never too small to read.
    about.style.fontSize = `${Math.min(24, Math.max(12, (width / COLS) * 1.1))}px`;
    about.style.maxWidth = `${Math.max(width, 280)}px`;
  }

  // Chromium's device emulation tells a ResizeObserver a canvas's size in the real screen's
  // pixels, not at the emulated ratio, and the WebGL renderer takes its canvas's size from there:
  // at ratio 2 or 3 only a magnified corner of the screen would show. Each canvas keeps the size
  // the renderer draws for, its CSS size at the page's ratio (what a real screen reports anyway).
  new MutationObserver(() => {
    let resized = false;
    for (const canvas of screenElement.querySelectorAll('canvas')) {
      const w = Math.round(parseFloat(canvas.style.width) * window.devicePixelRatio);
      const h = Math.round(parseFloat(canvas.style.height) * window.devicePixelRatio);
      if (w > 0 && h > 0 && (canvas.width !== w || canvas.height !== h)) {
        canvas.width = w;
        canvas.height = h;
        resized = true;
      }
    }
    if (resized) term.refresh(0, term.rows - 1);
  }).observe(screenElement, { subtree: true, childList: true, attributes: true,
    attributeFilter: ['width', 'height', 'style'] });

  // The bell: the frame lights up and a note shows beside the line below, and the PC speaker's
  // beep sounds (once the visitor has pressed a key: browsers play sound only after one).
  let audio = null;
  function unlockAudio() {
    if (audio || !window.AudioContext) return;
    try {
      audio = new AudioContext();
    } catch (e) {
      audio = null;
    }
  }
  function beep() {
    if (!audio || audio.state !== 'running') return;
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.type = 'square';
    osc.frequency.value = BELL_HZ;
    gain.gain.value = BELL_VOLUME;
    osc.connect(gain).connect(audio.destination);
    osc.start();
    osc.stop(audio.currentTime + BELL_SECONDS);
  }
  let bells = 0;
  let bellTimer = 0;
  term.onBell(() => {
    bells++;
    frame.classList.add('bell');
    bellMark.classList.add('on');
    clearTimeout(bellTimer);
    bellTimer = setTimeout(() => {
      frame.classList.remove('bell');
      bellMark.classList.remove('on');
    }, BELL_SHOWN_MS);
    beep();
  });
  document.addEventListener('keydown', unlockAudio, { capture: true });
  document.addEventListener('pointerdown', unlockAudio, { capture: true });

  // A tap on the screen gives the terminal the focus, which on a phone opens its keyboard; what
  // the keyboard types (text, Backspace, Enter) reaches the terminal as from any keyboard.
  frame.addEventListener('click', () => term.focus());

  function say(text) {
    stateLine.textContent = text;
  }

  // The connection: bytes from the program are written to the terminal as they come (UTF-8,
  // which xterm.js decodes); what is typed goes back as UTF-8, and the program turns it into
  // code page 437. A connection refused before it opens is every line taken when the page itself
  // is still there (the server turns visitors beyond its sessions away): the page asks again.
  const url = new URL('session', window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  if (ROWS === SMALL_ROWS) url.search = `rows=${SMALL_ROWS}`;
  const encoder = new TextEncoder();
  let socket = null;
  let received = 0;
  let ended = false;
  let waits = 0;

  async function serverUp() {
    try {
      return (await fetch(window.location.href, { method: 'HEAD', cache: 'no-store' })).ok;
    } catch (e) {
      return false;
    }
  }

  function connect() {
    const s = new WebSocket(url);
    s.binaryType = 'arraybuffer';
    let opened = false;
    s.addEventListener('open', () => {
      opened = true;
      socket = s;
      say('');
    });
    s.addEventListener('message', (event) => {
      const bytes = new Uint8Array(event.data);
      received += bytes.length;
      term.write(bytes);
    });
    s.addEventListener('close', async () => {
      if (!opened) {
        if (await serverUp()) {
          waits++;
          say('every line is taken: you are next when one is free...');
          setTimeout(connect, RETRY_MS);
          return;
        }
      }
      ended = true;
      term.options.disableStdin = true;
      term.options.cursorBlink = false;
      say(opened ? 'the session has ended: reload the page to start again'
                 : 'the server cannot be reached: reload the page to try again');
    });
  }
  function send(bytes) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(bytes);
  }
  term.onData((text) => send(encoder.encode(text)));
  term.onBinary((text) => send(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));

  // For the tests and the curious: what the page uses and has seen.
  window.ulvo = {
    term,
    get renderer() { return renderer; },
    get bells() { return bells; },
    get received() { return received; },
    get ended() { return ended; },
    get waits() { return waits; },
    get scale() { return scale; },
    get fontPx() { return term.options.fontSize * scale.y; }, // the letters' height as seen
  };

  fit();
  window.addEventListener('resize', fit);
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(fit);
  connect();
  term.focus();
})();
