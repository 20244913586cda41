'use strict';
// The main page: title bar, sign-in, the home panel with the server status, the settings panel.
// Everything the page knows lives in the variables below and on the native side; nothing is
// kept in the browser's storage. The native side is reached through the shell's page-side
// object: commands answer promises (rejected with the error text), events carry `payload`.

const mgx = window.__MGX__;
const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- texts

// Both languages hold the same keys in the same order. Georgian is stored in the ordinary letters
// and shown in capitals (`mtavruli`); Latin parts of the Georgian texts are written in capitals.
const I18N = {
  ka: {
    marrowgate: 'MARROWGATE',
    login_sub: 'MGX · 2008',
    login_btn: 'შესვლა DISCORD-ით',
    login_foot: 'საჭიროა DISCORD-ის ანგარიში და სერვერის წევრობა',
    nav_home: 'მთავარი',
    nav_settings: 'პარამეტრები',
    nav_back: 'უკან',
    logout: 'გასვლა',
    status_checking: 'სერვერის შემოწმება…',
    status_online: 'ონლაინ · {p} / {m} მოთამაშე',
    status_offline: 'სერვერი მიუწვდომელია',
    hero: 'MARROWGATE გელოდება',
    hero_sub: '2008 წელია. ქალაქი, რომელსაც არასდროს სძინავს.',
    news_tag: 'სიახლე',
    news_1: 'სერვერი ტესტირების რეჟიმშია — მხოლოდ მოწვევით.',
    join: 'შესვლა',
    join_hint: 'MARROWGATE · MGX',
    launching: 'კლიენტი ირთვება…',
    launched: 'კლიენტი ჩაირთო. კარგ თამაშს გისურვებთ.',
    installed_first: 'პირველი გაშვება: თამაშის ფაილები იტვირთება, გთხოვთ, მოიცადოთ…',
    s_lang: 'ენა',
    s_gta: 'GTA V-ის საქაღალდე',
    s_width: 'სიგანე',
    s_height: 'სიმაღლე',
    s_fullscreen: 'სრული ეკრანი',
    s_close: 'ლაუნჩერის დახურვა შესვლისას',
    s_adv: 'დამატებითი',
    s_args: 'დამატებითი არგუმენტები',
    s_detect: 'ავტომატური მოძებნა',
    s_save: 'შენახვა',
    saved: 'შენახულია',
    err_login_cancel: 'შესვლა გაუქმდა',
    err_generic: 'შეცდომა: {e}',
    err_not_logged_in: 'ჯერ შედით DISCORD-ით',
    err_download: 'ჩამოტვირთვა ვერ მოხერხდა — შეამოწმეთ კავშირი',
    err_client_not_found: 'კლიენტი ვერ მოიძებნა — მიუთითეთ პარამეტრებში',
    err_discord_client_id_missing: 'DISCORD CLIENT ID არ არის მითითებული (პარამეტრები → დამატებითი)',
    err_oauth_timeout: 'შესვლის დრო ამოიწურა',
    err_loopback: 'პორტი 53682 დაკავებულია',
    dl_check: 'განახლებების შემოწმება…',
    dl_download: 'თამაშის ფაილების ჩამოტვირთვა',
    dl_verify: 'ფაილების შემოწმება',
    dl_extract: 'ინსტალაცია',
    dl_done: 'მზადაა',
    dl_update: 'განახლება · {s}',
    dl_install: 'ჩამოტვირთვა · {s}',
    dl_left: 'დარჩა {t}',
    err_disk_full: 'დისკზე არ არის საკმარისი ადგილი (საჭიროა ~{g} GB)',
    err_extract: 'ინსტალაცია ვერ მოხერხდა — სცადეთ თავიდან',
    game_verify: 'GTA V-ის ფაილების შემოწმება',
    game_download: 'GTA V-ის ფაილების ჩამოტვირთვა',
    game_patch: 'GTA V-ის ფაილების მომზადება',
    game_done: 'თამაში მზადაა',
    rs_title: 'სერვერი გადაიტვირთება',
    rs_text: 'თამაში თავისით დაიხურა და თავისით გაიხსნება.',
    rs_wait: 'არაფერს შეეხოთ — სერვერი დაბრუნდება და იმავე პერსონაჟით დაგაბრუნებთ.',
    rs_time: 'გავიდა {s} წამი',
    res_check: 'სერვერის განახლებების შემოწმება…',
    res_download: 'სერვერის ფაილების ჩამოტვირთვა',
    res_done: 'სერვერის ფაილები მზადაა',
    s_location: 'თამაშის ფაილების მდებარეობა',
    s_move: 'გადატანა…',
    loc_free: 'დისკზე თავისუფალია {f} · საჭიროა ~{n}',
    loc_low: 'დისკზე არ არის საკმარისი ადგილი: თავისუფალია {f}, საჭიროა ~{n}',
    first_title: 'სად დავაინსტალიროთ თამაში?',
    first_change: 'სხვა საქაღალდე…',
    first_ok: 'აქ დაინსტალირება',
    move: 'თამაშის ფაილების გადატანა',
    move_done: 'თამაშის ფაილები გადატანილია',
    move_confirm: 'თამაშის ფაილები (~{s}) გადავა აქ:\n{d}\n\nგავაგრძელოთ?',
    err_move_game_running: 'ჯერ დახურეთ თამაში',
    err_folder_not_empty: 'აირჩიეთ ცარიელი საქაღალდე',
    err_folder: 'ამ საქაღალდეში ჩაწერა შეუძლებელია',
    err_move: 'გადატანა ვერ მოხერხდა — ძველი ფაილები ხელუხლებელია',
    self_update: 'ლაუნჩერის განახლება',
    self_update_msg: 'ახალი ვერსია {v} — ლაუნჩერი განახლდება და თავიდან გაიხსნება…',
    err_prepare: 'GTA V-ის ფაილების მომზადება ვერ მოხერხდა — შეამოწმეთ GTA V-ის საქაღალდე პარამეტრებში',
    err_prepare_cancel: 'GTA V-ის ფაილების განახლება გაუქმდა',
  },
  en: {
    marrowgate: 'MARROWGATE',
    login_sub: 'MGX · 2008',
    login_btn: 'Sign in with Discord',
    login_foot: 'A Discord account and server membership are required',
    nav_home: 'Home',
    nav_settings: 'Settings',
    nav_back: 'Back',
    logout: 'Sign out',
    status_checking: 'Checking server…',
    status_online: 'Online · {p} / {m} players',
    status_offline: 'Server unreachable',
    hero: 'Marrowgate is waiting',
    hero_sub: 'The year is 2008. The city that never sleeps.',
    news_tag: 'News',
    news_1: 'The server is in testing — invite only.',
    join: 'Join',
    join_hint: 'MARROWGATE · MGX',
    launching: 'Starting client…',
    launched: 'Client started. Have a good one.',
    installed_first: 'First run: game files are downloading, please wait…',
    s_lang: 'Language',
    s_gta: 'GTA V folder',
    s_width: 'Width',
    s_height: 'Height',
    s_fullscreen: 'Fullscreen',
    s_close: 'Close launcher on join',
    s_adv: 'Advanced',
    s_args: 'Extra arguments',
    s_detect: 'Auto-detect',
    s_save: 'Save',
    saved: 'Saved',
    err_login_cancel: 'Sign-in cancelled',
    err_generic: 'Error: {e}',
    err_not_logged_in: 'Sign in with Discord first',
    err_download: 'Download failed — check your connection',
    err_client_not_found: 'Client not found — set it in Settings',
    err_discord_client_id_missing: 'Discord Client ID not set (Settings → Advanced)',
    err_oauth_timeout: 'Sign-in timed out',
    err_loopback: 'Port 53682 is in use',
    dl_check: 'Checking for updates…',
    dl_download: 'Downloading game files',
    dl_verify: 'Verifying files',
    dl_extract: 'Installing',
    dl_done: 'Ready',
    dl_update: 'Update · {s}',
    dl_install: 'Download · {s}',
    dl_left: '{t} left',
    err_disk_full: 'Not enough disk space (~{g} GB needed)',
    err_extract: 'Install failed — please try again',
    game_verify: 'Checking GTA V files',
    game_download: 'Downloading GTA V files',
    game_patch: 'Preparing GTA V files',
    game_done: 'Game ready',
    rs_title: 'Server restarting',
    rs_text: 'The game closed by itself and will reopen by itself.',
    rs_wait: "Don't touch anything — the server comes back and returns you as the same character.",
    rs_time: '{s} s',
    res_check: 'Checking for server updates…',
    res_download: 'Downloading server files',
    res_done: 'Server files ready',
    s_location: 'Game files location',
    s_move: 'Move…',
    loc_free: '{f} free on this disk · ~{n} needed',
    loc_low: 'Not enough space: {f} free, ~{n} needed',
    first_title: 'Where should the game be installed?',
    first_change: 'Other folder…',
    first_ok: 'Install here',
    move: 'Moving game files',
    move_done: 'Game files moved',
    move_confirm: 'The game files (~{s}) will be moved to:\n{d}\n\nContinue?',
    err_move_game_running: 'Close the game first',
    err_folder_not_empty: 'Pick an empty folder',
    err_folder: 'Cannot write to that folder',
    err_move: 'Move failed — the old files are untouched',
    self_update: 'Updating launcher',
    self_update_msg: 'New version {v} — the launcher updates and reopens…',
    err_prepare: 'Could not prepare GTA V files — check the GTA V folder in Settings',
    err_prepare_cancel: 'GTA V file update was cancelled',
  },
};

// The interface language: "ka" until the settings have been read.
let lang = 'ka';

// Georgian capitals: the ordinary letters U+10D0..U+10FF have their capitals 0xBC0 higher.
function mtavruli(text) {
  let out = '';
  for (const ch of String(text)) {
    const cp = ch.codePointAt(0);
    out += cp >= 0x10d0 && cp <= 0x10ff ? String.fromCodePoint(cp + 0xbc0) : ch;
  }
  return out;
}

function textOf(language, key) {
  const table = Object.hasOwn(I18N, language) ? I18N[language] : null;
  return table && Object.hasOwn(table, key) ? table[key] : '';
}

// The display text of a key: the current language, else English, else the key itself; each value
// fills the first occurrence of its placeholder; then the whole text is put in capitals.
// `verbatim` values (folder paths) keep their letters as written: a path in capitals names another
// folder. They stand as private-use marks while the rest changes case.
function t(key, values, verbatim) {
  let text = textOf(lang, key) || textOf('en', key) || key;
  if (values) {
    for (const [name, value] of Object.entries(values)) text = text.replace('{' + name + '}', () => String(value));
  }
  const kept = verbatim ? Object.entries(verbatim) : [];
  kept.forEach(([name], i) => {
    text = text.replace('{' + name + '}', String.fromCharCode(0xe000 + i));
  });
  text = lang === 'ka' ? mtavruli(text) : text.toUpperCase();
  kept.forEach(([, value], i) => {
    text = text.replace(String.fromCharCode(0xe000 + i), () => String(value));
  });
  return text;
}

// Relabels the elements that name a key. Texts the script writes at run time (status line,
// launch message, progress, locations) change at their next update instead.
function applyI18n() {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
}

// ---------------------------------------------------------------- page state

let settings = null;
let session = null;
// Single-flight work: a second caller gets the running promise.
let installing = null;
let preparing = null;
let askingLocation = null;
// Set by the first press of Join: start-up then leaves the client work to it.
let joinPressed = false;

let statusTimer = null;
let backgroundTimer = null;
let dlHideTimer = null;

const STATUS_EVERY_MS = 15000;
const BACKGROUND_EVERY_MS = 600000;
// The chat service's content server: the build's setting, filled into the page when it is served
// from the same value that admits it for pictures in the pages' policy.
const AVATAR_ORIGIN = document.querySelector('meta[name="mgx-avatar-origin"]').content;

const signedIn = () => Boolean(session && session.access_token);
const ignore = () => {};

function setLaunchMsg(text) {
  const m = $('launch-msg');
  m.className = 'launch-msg';
  m.textContent = text;
}

function setLaunchErr(text) {
  const m = $('launch-msg');
  m.className = 'launch-msg err';
  m.textContent = text;
}

// ---------------------------------------------------------------- error texts and figures

// Native error texts reach the player only through this ordered mapping.
const ERROR_RULES = [
  [['not_logged_in'], 'err_not_logged_in'],
  [['client_not_found', 'client_missing'], 'err_client_not_found'],
  [['discord_client_id_missing'], 'err_discord_client_id_missing'],
  [['oauth_timeout'], 'err_oauth_timeout'],
  [['download_failed'], 'err_download'],
  [['disk_full'], 'err_disk_full'],
  [['extract_failed', 'install_failed'], 'err_extract'],
  [['prepare_cancelled'], 'err_prepare_cancel'],
  [['move_game_running'], 'err_move_game_running'],
  [['folder_not_empty'], 'err_folder_not_empty'],
  [['folder_error'], 'err_folder'],
  [['move_failed'], 'err_move'],
  [['prepare_failed'], 'err_prepare'],
  [['loopback_bind_failed'], 'err_loopback'],
  [['access_denied'], 'err_login_cancel'],
];

function errText(e) {
  const m = e === undefined || e === null ? '' : String(e);
  for (const [needles, key] of ERROR_RULES) {
    if (!needles.some((n) => m.includes(n))) continue;
    if (key !== 'err_disk_full') return t(key);
    const at = m.indexOf('disk_full: ');
    const digits = at < 0 ? null : /^[0-9]+/.exec(m.slice(at + 'disk_full: '.length));
    return t(key, { g: digits ? digits[0] : '?' });
  }
  // The first 120 UTF-16 units; a character whose pair of units the cut would split is left out
  // whole rather than shown as half a character.
  let head = m.slice(0, 120);
  if (/[\ud800-\udbff]$/.test(head)) head = head.slice(0, -1);
  return t('err_generic', { e: head });
}

// A figure from an event or a reply: anything but a finite number (a faulty payload) counts as 0.
function figure(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function fmtBytes(bytes) {
  const b = figure(bytes);
  if (b >= 1073741824) return (b / 1073741824).toFixed(2) + ' GB';
  if (b >= 1048576) return (b / 1048576).toFixed(b >= 104857600 ? 0 : 1) + ' MB';
  return Math.max(0, Math.round(b / 1024)) + ' KB';
}

// Seconds as "m:ss", or "Ns" under a minute; empty below one second.
function fmtTime(seconds) {
  const s = Math.floor(figure(seconds));
  if (s < 1) return '';
  const m = Math.floor(s / 60);
  const r = s % 60;
  return m > 0 ? m + ':' + String(r).padStart(2, '0') : r + 's';
}

function fmtFree(loc) {
  const free = figure(loc.free);
  const needed = figure(loc.needed);
  const low = free > 0 && free < needed;
  return { text: t(low ? 'loc_low' : 'loc_free', { f: fmtBytes(free), n: fmtBytes(needed) }), low };
}

// ---------------------------------------------------------------- views and account

function show(view) {
  if (view === 'home' && !signedIn()) view = 'login';
  $('view-login').classList.toggle('hidden', view !== 'login');
  $('view-home').classList.toggle('hidden', view === 'login');
  const inside = signedIn();
  document.querySelector('.nav-btn[data-view="home"]').classList.toggle('hidden', !inside);
  $('account').classList.toggle('hidden', !inside);
  $('nav-back').classList.toggle('hidden', inside);
  if (view === 'login') return;
  $('panel-home').classList.toggle('hidden', view !== 'home');
  $('panel-settings').classList.toggle('hidden', view !== 'settings');
  for (const b of document.querySelectorAll('.nav-btn')) b.classList.toggle('active', b.dataset.view === view);
}

// The default picture of a user without one: (id >> 22) mod 6 on the whole id. Ids reach 20
// digits, past what a double holds exactly, so the arithmetic is done on a BigInt.
function defaultAvatarIndex(id) {
  if (!/^[0-9]{1,20}$/.test(String(id))) return 0;
  return Number((BigInt(id) >> 22n) % 6n);
}

function avatarUrl(user) {
  if (user.avatar) {
    return AVATAR_ORIGIN + '/avatars/' + encodeURIComponent(user.id) + '/' + encodeURIComponent(user.avatar) + '.png?size=64';
  }
  return AVATAR_ORIGIN + '/embed/avatars/' + defaultAvatarIndex(user.id) + '.png';
}

function renderAccount() {
  const user = session && session.user;
  if (!user) return;
  $('acc-name').textContent = user.global_name || user.username;
  const avatar = $('avatar');
  avatar.classList.remove('broken');
  avatar.src = avatarUrl(user);
}

// ---------------------------------------------------------------- server status

function setLamp(online) {
  $('dot').className = online ? 'dot on' : 'dot off';
}

async function refreshStatus() {
  const text = $('status-text');
  let st;
  try {
    st = await mgx.invoke('server_status');
  } catch (e) {
    // A failed check reads as offline; the latency keeps what it showed.
    setLamp(false);
    text.removeAttribute('data-i18n');
    text.textContent = t('status_offline');
    return;
  }
  const online = Boolean(st && st.online);
  setLamp(online);
  // From the first answer on, the line is the script's: relabelling leaves it to the next check.
  text.removeAttribute('data-i18n');
  text.textContent = online ? t('status_online', { p: st.players, m: st.max_players }) : t('status_offline');
  $('status-ping').textContent = online ? st.latency_ms + ' MS' : '';
}

// Checks the server at this interval while the signed-in view (home or settings) is showing.
// Called once at load; the end-to-end tests call it again with a short interval.
function startStatusTimer(ms = STATUS_EVERY_MS) {
  clearInterval(statusTimer);
  statusTimer = setInterval(() => {
    if (!$('view-home').classList.contains('hidden')) refreshStatus();
  }, ms);
}

// ---------------------------------------------------------------- sign-in and sign-out

async function signIn() {
  const button = $('btn-login');
  button.disabled = true;
  $('login-err').textContent = '';
  try {
    session = await mgx.invoke('discord_login');
    renderAccount();
    show('home');
    refreshStatus();
    // Downloads begin once signed in; a failure here stays quiet until the player presses Join.
    askLocation().then(() => ensureClient()).then(() => prepareGame()).catch(() => dlShow(false));
  } catch (e) {
    $('login-err').textContent = errText(e);
  } finally {
    button.disabled = false;
  }
}

async function signOut() {
  try {
    await mgx.invoke('logout');
  } catch (e) {
    return;
  }
  session = null;
  show('login');
}

// ---------------------------------------------------------------- progress box and restart notice

// Progress phases: text key, whether bytes travel (speed and time left), whether sizes show.
// A phase not listed shows the download text and nothing else.
const PHASES = new Map([
  ['check', ['dl_check', false, false]],
  ['download', ['dl_download', true, true]],
  ['verify', ['dl_verify', false, true]],
  ['extract', ['dl_extract', false, true]],
  ['done', ['dl_done', false, false]],
  ['game_verify', ['game_verify', false, false]],
  ['game_download', ['game_download', true, true]],
  ['game_patch', ['game_patch', false, false]],
  ['game_done', ['game_done', false, false]],
  ['res_check', ['res_check', false, false]],
  ['res_download', ['res_download', true, true]],
  ['res_done', ['res_done', false, false]],
  ['self_update', ['self_update', true, true]],
  ['move', ['move', true, true]],
  ['move_done', ['move_done', false, false]],
]);
const OTHER_PHASE = ['dl_download', false, false];
// Phases that end a piece of work: the box goes away a little later. Work that ends in a failure
// takes the box away at once (`dlShow(false)` where its failure is caught): a bar left moving
// under the error would read as work still going on. The next event shows the box again.
const CLOSING_PHASES = new Set(['game_done', 'res_done', 'move_done']);

// The phase of the last event the box showed.
let lastPhase = null;

function dlShow(on) {
  clearTimeout(dlHideTimer);
  dlHideTimer = null;
  $('dl').classList.toggle('hidden', !on);
}

function dlHideAfter(ms) {
  clearTimeout(dlHideTimer);
  dlHideTimer = setTimeout(() => dlShow(false), ms);
}

// Shows one "client-progress" event; a payload with missing or faulty fields shows zeros and
// leaves out what it cannot say.
function dlRender(payload) {
  const p = payload !== null && typeof payload === 'object' ? payload : {};
  const phase = typeof p.phase === 'string' ? p.phase : '';
  const [key, transfer, sized] = PHASES.get(phase) || OTHER_PHASE;
  dlShow(true);
  const text = t(key);
  $('dl-phase').textContent = text;
  const done = figure(p.done);
  const total = figure(p.total);
  const pct = total > 0 ? Math.max(0, Math.min(100, (done / total) * 100)) : 0;
  const checking = phase === 'check';
  $('dl').classList.toggle('indet', checking);
  $('dl-fill').style.width = pct.toFixed(1) + '%';
  $('dl-pct').textContent = checking ? '' : Math.floor(pct) + '%';
  $('dl-size').textContent = sized && total > 0 ? fmtBytes(done) + ' / ' + fmtBytes(total) : '';
  const speed = figure(p.speed);
  $('dl-speed').textContent = transfer && speed > 0 ? (speed / 1048576).toFixed(1) + ' MB/s' : '';
  const left = transfer ? fmtTime(p.eta) : '';
  $('dl-eta').textContent = left ? t('dl_left', { t: left }) : '';
  const told = phase.startsWith('res_') || phase.startsWith('game_') || phase === 'self_update' || phase.startsWith('move');
  if (told && !$('launch-msg').classList.contains('err')) setLaunchMsg(text);
  if (CLOSING_PHASES.has(phase)) dlHideAfter(2000);
  lastPhase = phase;
}

// A sync that finds every file present (or no manifest) sends "res_check" and nothing after it.
// Once its answer has come nothing is being checked any more: the box and the line say the files
// are ready, as after a sync that downloaded, instead of checking for good.
function syncEnded() {
  if (lastPhase === 'res_check') dlRender({ phase: 'res_done', done: 0, total: 0, speed: 0, eta: 0 });
}

// While a full-window notice or question shows, nothing behind it can be reached, neither by the
// pointer (it covers the window) nor by the keyboard.
function updateInert() {
  const veil = !$('restart-veil').classList.contains('hidden');
  const asking = !$('move-ask').classList.contains('hidden');
  for (const el of [document.querySelector('.titlebar'), $('view-login'), $('view-home')]) el.inert = veil || asking;
  $('move-ask').inert = veil;
  const focused = document.activeElement;
  if (focused && focused !== document.body && focused.closest('[inert]')) focused.blur();
}

// "game-restart": the notice shows while a restart wait lasts, with the seconds waited so far.
function restartNotice(payload) {
  const p = payload !== null && typeof payload === 'object' ? payload : {};
  const on = p.on === true;
  const secs = Math.floor(figure(p.secs));
  $('restart-veil').classList.toggle('hidden', !on);
  $('restart-time').textContent = on && secs > 2 ? t('rs_time', { s: secs }) : '';
  updateInert();
}

// ---------------------------------------------------------------- client work

// Installs or updates the client when the published one differs; answers whether it installed.
function ensureClient() {
  if (installing) return installing;
  installing = (async () => {
    const check = await mgx.invoke('check_client');
    if (!check || !check.needed) return false;
    const info = await mgx.invoke('client_info');
    setLaunchMsg(t(info.installed ? 'dl_update' : 'dl_install', { s: fmtBytes(check.size) }));
    const join = $('btn-join');
    join.classList.add('busy');
    try {
      await mgx.invoke('install_client');
      settings = await mgx.invoke('get_settings');
      setLaunchMsg(t('dl_done'));
      dlHideAfter(2500);
      return true;
    } finally {
      join.classList.remove('busy');
    }
  })().finally(() => {
    installing = null;
  });
  return installing;
}

// The client prepares the base game, then the server's resource cache is brought up to date.
function prepareGame() {
  if (!preparing) {
    preparing = mgx
      .invoke('prepare_game')
      .then(() => mgx.invoke('sync_server_files'))
      .then((bytes) => {
        syncEnded();
        return bytes;
      })
      .finally(() => {
        preparing = null;
      });
  }
  return preparing;
}

// The Join button: the client installed and current, the game prepared, the server's files in
// place, then the game started. `joining` keeps a second press out from the first moment, before
// the button turns busy (while the folder question or the client check still runs).
let joining = false;
let joinBusyTimer = null;

async function join() {
  const button = $('btn-join');
  if (joining || button.classList.contains('busy')) return;
  joining = true;
  joinPressed = true;
  // The end of an earlier Join must not take the busy state from this one.
  clearTimeout(joinBusyTimer);
  setLaunchMsg(t('dl_check'));
  try {
    await askLocation();
    const fresh = await ensureClient();
    button.classList.add('busy');
    setLaunchMsg(t('game_verify'));
    await prepareGame();
    setLaunchMsg(t(fresh ? 'installed_first' : 'launching'));
    await mgx.invoke('launch_game');
    setLaunchMsg(t('launched'));
    if (settings && settings.close_on_join === true) setTimeout(() => mgx.window.close().catch(ignore), 1500);
  } catch (e) {
    setLaunchErr(errText(e));
    dlShow(false);
  } finally {
    joining = false;
    joinBusyTimer = setTimeout(() => button.classList.remove('busy'), 1200);
  }
}

// ---------------------------------------------------------------- settings form and location

function fillForm() {
  $('s-language').value = settings.language;
  $('s-gta').value = settings.gta_path;
  $('s-width').value = settings.width;
  $('s-height').value = settings.height;
  $('s-fullscreen').checked = Boolean(settings.fullscreen);
  $('s-close').checked = Boolean(settings.close_on_join);
  $('s-clientid').value = settings.discord_client_id;
  $('s-args').value = settings.extra_args;
}

function showPath(el, dir) {
  el.textContent = dir;
  el.title = dir;
}

function showFree(el, loc) {
  const free = fmtFree(loc);
  el.textContent = free.text;
  el.classList.toggle('low', free.low);
}

async function renderLocation() {
  let loc;
  try {
    loc = await mgx.invoke('client_location');
  } catch (e) {
    return null;
  }
  showPath($('loc-path'), loc.dir);
  showFree($('loc-free'), loc);
  return loc;
}

// Before the first install the player confirms where the client goes; every caller waits on the
// same question until then.
function askLocation() {
  if (askingLocation) return askingLocation;
  askingLocation = (async () => {
    const loc = await mgx.invoke('client_location');
    if (!loc || loc.installed || loc.chosen) return;
    let dir = loc.dir;
    showPath($('first-path'), dir);
    showFree($('first-free'), loc);
    $('loc-first').classList.remove('hidden');
    const change = $('btn-first-change');
    const ok = $('btn-first-ok');
    await new Promise((resolve) => {
      change.onclick = async () => {
        // One dialog at a time: the button waits for the open one.
        change.disabled = true;
        let picked = null;
        try {
          picked = await mgx.invoke('pick_client_folder');
        } catch (e) {
          picked = null;
        } finally {
          change.disabled = false;
        }
        if (typeof picked !== 'string' || picked === '') return;
        dir = picked;
        showPath($('first-path'), dir);
        $('first-free').textContent = '';
        $('first-free').classList.remove('low');
      };
      ok.onclick = async () => {
        ok.disabled = true;
        try {
          await mgx.invoke('set_client_dir', { dir });
        } catch (e) {
          setLaunchErr(errText(e));
          return;
        } finally {
          ok.disabled = false;
        }
        change.onclick = null;
        ok.onclick = null;
        $('loc-first').classList.add('hidden');
        renderLocation();
        resolve();
      };
    });
  })().finally(() => {
    askingLocation = null;
  });
  return askingLocation;
}

// The form's fields over the page's copy of the settings; the keys the form does not show are
// carried over as they are.
function readForm() {
  const size = (id, fallback) => {
    const n = Number($(id).value);
    return $(id).value.trim() === '' || !Number.isFinite(n) || n === 0 ? fallback : n;
  };
  // A stored language that the choice does not offer shows no choice; it stays as stored.
  const chosen = $('s-language').value;
  return {
    ...settings,
    language: chosen === '' && settings ? settings.language : chosen,
    gta_path: $('s-gta').value.trim(),
    width: size('s-width', 1920),
    height: size('s-height', 1080),
    fullscreen: $('s-fullscreen').checked,
    close_on_join: $('s-close').checked,
    discord_client_id: $('s-clientid').value.trim(),
    extra_args: $('s-args').value.trim(),
  };
}

let savedTimer = null;

async function saveSettings() {
  settings = readForm();
  try {
    await mgx.invoke('save_settings', { settings });
  } catch (e) {
    // The native side refused the record (a size out of range): the form keeps what was typed.
    return;
  }
  lang = settings.language || 'ka';
  applyI18n();
  refreshStatus();
  $('save-msg').textContent = t('saved');
  clearTimeout(savedTimer);
  savedTimer = setTimeout(() => {
    $('save-msg').textContent = '';
  }, 1800);
}

async function detectPaths() {
  let found;
  try {
    found = await mgx.invoke('detect_paths');
  } catch (e) {
    return;
  }
  if (found && typeof found.gta_path === 'string' && found.gta_path !== '') $('s-gta').value = found.gta_path;
}

// The move question, drawn by the page (the pages may not open the shell's dialogs): answers
// true for OK only; Cancel, Escape or a press beside the card answer false.
function askMove(text) {
  const box = $('move-ask');
  return new Promise((resolve) => {
    const finish = (answer) => {
      box.classList.add('hidden');
      box.onclick = null;
      document.removeEventListener('keydown', onKey, true);
      updateInert();
      resolve(answer);
    };
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      finish(false);
    };
    $('move-ask-text').textContent = text;
    box.classList.remove('hidden');
    updateInert();
    box.onclick = (e) => {
      if (e.target === $('btn-ask-ok')) finish(true);
      else if (e.target === box || e.target === $('btn-ask-cancel')) finish(false);
    };
    document.addEventListener('keydown', onKey, true);
    $('btn-ask-ok').focus();
  });
}

// One move at a time, from the folder dialog on.
let moving = false;

async function moveClient() {
  if (moving || installing || preparing) return;
  moving = true;
  try {
    await moveTo();
  } finally {
    moving = false;
  }
}

async function moveTo() {
  const move = $('btn-move');
  let dest = null;
  try {
    dest = await mgx.invoke('pick_client_folder');
  } catch (e) {
    dest = null;
  }
  if (typeof dest !== 'string' || dest === '') return;
  let loc;
  try {
    loc = await mgx.invoke('client_location');
  } catch (e) {
    setLaunchErr(errText(e));
    return;
  }
  if (loc && loc.installed) {
    const size = fmtBytes(Math.max(figure(loc.needed) - 4294967296, 0));
    if (!(await askMove(t('move_confirm', { s: size }, { d: dest })))) return;
  }
  const join = $('btn-join');
  move.disabled = true;
  // The end of an earlier Join must not take the busy state from the move.
  clearTimeout(joinBusyTimer);
  join.classList.add('busy');
  setLaunchMsg(t('move'));
  show('home');
  try {
    await mgx.invoke('move_client', { dest });
    settings = await mgx.invoke('get_settings');
    setLaunchMsg(t('move_done'));
  } catch (e) {
    setLaunchErr(errText(e));
    dlShow(false);
  } finally {
    move.disabled = false;
    join.classList.remove('busy');
    renderLocation();
  }
}

// ---------------------------------------------------------------- launcher and background updates

// Offers a newer launcher: answers true when its installer has taken over (the launcher exits).
async function selfUpdate() {
  const join = $('btn-join');
  try {
    const update = await mgx.invoke('check_launcher_update');
    if (!update || !update.available) return false;
    setLaunchMsg(t('self_update_msg', { v: update.version }));
    join.classList.add('busy');
    await mgx.invoke('install_launcher_update');
    return true;
  } catch (e) {
    // A failed launcher update never blocks playing; its message stays.
    join.classList.remove('busy');
    return false;
  }
}

async function backgroundUpdate() {
  try {
    if (await mgx.invoke('game_running')) return;
    if (installing || preparing || $('btn-join').classList.contains('busy')) return;
    if (await selfUpdate()) return;
    const loc = await mgx.invoke('client_location');
    if (!loc.installed && !loc.chosen) return;
    await ensureClient();
    if (signedIn()) {
      await mgx.invoke('sync_server_files');
      syncEnded();
    }
  } catch (e) {
    // Quietly: the next run comes in ten minutes.
    dlShow(false);
  }
}

// ---------------------------------------------------------------- start-up

async function startup() {
  settings = await mgx.invoke('get_settings');
  lang = settings.language || 'ka';
  applyI18n();
  fillForm();

  session = await mgx.invoke('get_session');
  if (signedIn()) {
    renderAccount();
    show('home');
    refreshStatus();
  } else {
    show('login');
  }

  if (await selfUpdate()) return;
  backgroundTimer = setInterval(backgroundUpdate, BACKGROUND_EVERY_MS);
  renderLocation();
  // A Join pressed while the launcher update was still being looked up does this work itself;
  // doing it again here would put the check's lines over the Join's last word.
  if (!signedIn() || joinPressed) return;

  const join = $('btn-join');
  try {
    await askLocation();
    await ensureClient();
    join.classList.add('busy');
    setLaunchMsg(t('game_verify'));
    try {
      await prepareGame();
      setLaunchMsg(t('game_done'));
    } finally {
      join.classList.remove('busy');
    }
  } catch (e) {
    setLaunchErr(errText(e));
    dlShow(false);
  }
}

mgx.listen('client-progress', (e) => dlRender(e.payload));
mgx.listen('game-restart', (e) => restartNotice(e.payload));
$('btn-min').addEventListener('click', () => mgx.window.minimize().catch(ignore));
$('btn-close').addEventListener('click', () => mgx.window.close().catch(ignore));
$('btn-settings').addEventListener('click', () => {
  show('settings');
  renderLocation();
});
for (const button of document.querySelectorAll('.nav-btn')) {
  button.addEventListener('click', () => {
    show(button.dataset.view);
    if (button.dataset.view === 'settings') renderLocation();
  });
}
$('btn-login').addEventListener('click', signIn);
$('avatar').addEventListener('error', () => $('avatar').classList.add('broken'));
$('btn-logout').addEventListener('click', signOut);
$('btn-join').addEventListener('click', join);
$('btn-save').addEventListener('click', saveSettings);
$('btn-detect').addEventListener('click', detectPaths);
$('btn-move').addEventListener('click', moveClient);
$('s-language').addEventListener('change', () => {
  // Shown at once; stored only by Save.
  lang = $('s-language').value || 'ka';
  applyI18n();
});
startStatusTimer();

startup().catch((e) => console.error('start-up stopped:', e));
