// Varnel Core: the script of the desktop client's page.
//
// Talks only to the program's own API on this origin, authenticated by the per-run token
// that the page's "vc_" cookie carries. Everything that comes from outside (link fields, log
// lines, error texts) is put into the page as text, never as markup.
"use strict";

(function () {
  const DICT = {
    en: {
      importTitle: "Connection",
      importHint: "Paste the connection link from the panel (or open a .varnel file). The tolvar-client command and the panel's JSON config work too.",
      importAction: "Import",
      importFile: "Choose file",
      connTitle: "Current connection",
      clientId: "Client id",
      host: "Host",
      server: "Server",
      localProxy: "Local proxy",
      uptime: "Uptime",
      connect: "Connect",
      disconnect: "Disconnect",
      copyLink: "Copy link",
      changeLink: "Change link",
      copied: "Copied",
      proxyTitle: "System proxy",
      proxyHint: "While this is on, the Windows proxy setting points at this app's local proxy, and it is restored when the connection stops.",
      proxyUnsupported: "Not supported on this desktop: set the local proxy address in your apps by hand.",
      proxyLeftover: "The system proxy is still set from an earlier run. Toggle this off and on to restore it.",
      autoConnect: "Connect automatically on start",
      registerLinks: "Open varnelcore:// links with this app",
      trafficTitle: "Traffic",
      down: "Down",
      up: "Up",
      sessions: "Sessions",
      streams: "Streams",
      logTitle: "Log",
      logClear: "Clear",
      quit: "Quit",
      connected: "Connected",
      connecting: "Connecting",
      disconnected: "Disconnected",
      errorState: "Error",
      ofTotal: "of",
      running: "running",
      sessionsLive: "live sessions",
      states: "states",
      none: "—",
      // Page messages of its own, beyond the program's words.
      apiDown: "The app is not answering: it may have quit. Start Varnel Core again; this page picks it up by itself.",
      loggedOut: "This page is no longer logged in to the app. Open the app's page again.",
      langName: "فارسی (Persian)",
    },
    // Persian: zero-width non-joiners (\u200c) keep the parts of a word apart without a space,
    // left-to-right marks (\u200e) keep "varnelcore://" and ".varnel" in their own order.
    fa: {
      importTitle: "اتصال",
      importHint: "لینک اتصال را از پنل کپی و اینجا بچسبان (یا فایل \u200e.varnel را باز کن). دستور tolvar-client و فایل JSON پنل هم پذیرفته می\u200cشود.",
      importAction: "وارد کردن",
      importFile: "انتخاب فایل",
      connTitle: "اتصال فعلی",
      clientId: "شناسهٔ کلاینت",
      host: "هاست",
      server: "سرور",
      localProxy: "پروکسی محلی",
      uptime: "مدت اتصال",
      connect: "اتصال",
      disconnect: "قطع اتصال",
      copyLink: "کپی لینک",
      changeLink: "تغییر لینک",
      copied: "کپی شد",
      proxyTitle: "پروکسی سیستم",
      proxyHint: "با روشن بودن این گزینه، تنظیمات پروکسی ویندوز به پروکسی محلی همین برنامه وصل می\u200cشود و با قطع اتصال به حالت قبل برمی\u200cگردد.",
      proxyUnsupported: "این سیستم\u200cعامل پشتیبانی نمی\u200cشود؛ آدرس پروکسی محلی را دستی در برنامه\u200cها تنظیم کن.",
      proxyLeftover: "پروکسی سیستم از اجرای قبلی هنوز روی این برنامه است. برای برگرداندن، گزینه را خاموش و روشن کن.",
      autoConnect: "اتصال خودکار در شروع برنامه",
      registerLinks: "باز کردن لینک\u200cهای varnelcore://\u200e با این برنامه",
      trafficTitle: "ترافیک",
      down: "دریافت",
      up: "ارسال",
      sessions: "نشست\u200cها",
      streams: "جریان\u200cها",
      logTitle: "گزارش",
      logClear: "پاک کردن",
      quit: "خروج",
      connected: "متصل",
      connecting: "در حال اتصال",
      disconnected: "قطع",
      errorState: "خطا",
      ofTotal: "از",
      running: "در حال اجرا",
      sessionsLive: "نشست زنده",
      states: "وضعیت",
      none: "—",
      apiDown: "برنامه پاسخ نمی\u200cدهد؛ شاید بسته شده باشد. Varnel Core را دوباره اجرا کن؛ این صفحه خودش دوباره وصل می\u200cشود.",
      loggedOut: "این صفحه دیگر به برنامه وارد نیست. صفحهٔ برنامه را دوباره باز کن.",
      langName: "English",
    },
  };

  const LANG_KEY = "vc.gui.lang";
  const MAX_SAMPLES = 90;
  const MAX_LOG_LINES = 300;
  const NOT_LOGGED_IN = "not logged in: open the app's page";
  const CALL_TIMEOUT_MS = 8000;

  // Page state.
  let status = null;
  let lastLogSeq = 0;
  let prevSample = null;
  const samples = [];
  let apiToken = "";
  let lang = "en";

  let apiDown = false;
  let loggedOut = false;
  let changingLink = false;
  let quitting = false;
  let statusBusy = false;
  let logBusy = false;
  let relogin = null;
  let switchFailure = null; // {text, until}: a refused switch, shown for a while
  let lastRelogin = 0;
  const timers = [];

  const $ = (id) => document.getElementById(id);
  const el = {};
  let autoBox = null;
  let linksBox = null;
  let linksRow = null;

  function t(key) {
    const d = DICT[lang];
    if (d && Object.prototype.hasOwnProperty.call(d, key)) return d[key];
    if (Object.prototype.hasOwnProperty.call(DICT.en, key)) return DICT.en[key];
    return key;
  }

  // ---- language -----------------------------------------------------------------------

  function chooseLang() {
    let stored = null;
    try { stored = window.localStorage.getItem(LANG_KEY); } catch (e) { stored = null; }
    if (stored !== null && stored !== undefined) return stored === "fa" ? "fa" : "en";
    const nav = String(navigator.language || "").toLowerCase();
    return nav.startsWith("fa") ? "fa" : "en";
  }

  function applyLang() {
    const root = document.documentElement;
    root.lang = lang;
    root.dir = lang === "fa" ? "rtl" : "ltr";
    document.title = "Varnel Core";
    el.lang.textContent = lang === "fa" ? "EN" : "فا";
    el.lang.setAttribute("lang", lang === "fa" ? "en" : "fa");
    el.lang.setAttribute("aria-label", t("langName"));
    document.querySelectorAll("[data-i18n]").forEach((node) => {
      node.textContent = t(node.getAttribute("data-i18n"));
    });
    if (autoBox) autoBox.label.textContent = t("autoConnect");
    if (linksBox) linksBox.label.textContent = t("registerLinks");
    showOffline();
    if (status) render(status);
  }

  function switchLang() {
    lang = lang === "fa" ? "en" : "fa";
    try { window.localStorage.setItem(LANG_KEY, lang); } catch (e) { /* private mode */ }
    applyLang();
  }

  // ---- API ----------------------------------------------------------------------------

  function cookieTokens() {
    const out = [];
    String(document.cookie || "").split(";").forEach((part) => {
      const p = part.trim();
      const eq = p.indexOf("=");
      if (eq > 0 && p.startsWith("vc_")) {
        const v = p.slice(eq + 1);
        if (v && !out.includes(v)) out.push(v);
      }
    });
    return out;
  }

  class APIError extends Error {
    constructor(message, httpStatus) {
      super(message);
      this.httpStatus = httpStatus;
    }
  }

  async function send(method, path, body) {
    const headers = { "X-Varnel-Token": apiToken, "Cache-Control": "no-cache" };
    const init = { method, headers, cache: "no-store", credentials: "same-origin" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), CALL_TIMEOUT_MS);
    init.signal = ctl.signal;
    try {
      const res = await fetch(path, init);
      let data = null;
      try { data = await res.json(); } catch (e) { data = null; }
      return { res, data };
    } finally {
      clearTimeout(timer);
    }
  }

  // The cookie's name and value change at every start of the program and the browser keeps
  // the cookies of earlier runs: when the token is refused, ask the page's own address for
  // the current cookie and try every candidate until one is taken.
  function reLogin() {
    if (relogin) return relogin;
    if (Date.now() - lastRelogin < 3000) return Promise.resolve(false);
    relogin = (async () => {
      try {
        const tried = new Set([apiToken]);
        const attempt = async () => {
          for (const cand of cookieTokens()) {
            if (tried.has(cand)) continue;
            tried.add(cand);
            const prev = apiToken;
            apiToken = cand;
            try {
              const { res } = await send("GET", "/api/ping");
              if (res.ok) {
                // Another token means another run of the program: its log starts again at 1
                // and its counters at 0.
                lastLogSeq = 0;
                prevSample = null;
                return true;
              }
            } catch (e) { /* try the next */ }
            apiToken = prev;
          }
          return false;
        };
        if (await attempt()) return true;
        try { await fetch("./", { cache: "no-store", credentials: "same-origin" }); } catch (e) { return false; }
        return await attempt();
      } finally {
        lastRelogin = Date.now();
        relogin = null;
      }
    })();
    return relogin;
  }

  async function api(method, path, body) {
    let r;
    try {
      r = await send(method, path, body);
    } catch (e) {
      setApiDown(true);
      throw new APIError(t("apiDown"), 0);
    }
    setApiDown(false);
    if (r.res.status === 403 && r.data && r.data.error === NOT_LOGGED_IN) {
      if (await reLogin()) {
        try { r = await send(method, path, body); } catch (e) {
          setApiDown(true);
          throw new APIError(t("apiDown"), 0);
        }
      }
    }
    if (!r.res.ok) {
      const msg = r.data && typeof r.data.error === "string" && r.data.error !== ""
        ? r.data.error : "HTTP " + r.res.status;
      setLoggedOut(r.res.status === 403 && msg === NOT_LOGGED_IN);
      throw new APIError(msg, r.res.status);
    }
    setLoggedOut(false);
    return r.data;
  }

  function setApiDown(down) {
    if (apiDown === down) return;
    apiDown = down;
    showOffline();
  }

  function setLoggedOut(v) {
    if (loggedOut === v) return;
    loggedOut = v;
    showOffline();
  }

  function showOffline() {
    const msg = apiDown ? t("apiDown") : loggedOut ? t("loggedOut") : "";
    el.offline.textContent = msg;
    el.offline.hidden = msg === "";
    document.body.classList.toggle("stale", msg !== "");
  }

  // ---- formats ------------------------------------------------------------------------

  function fmtBytes(n) {
    const units = ["B", "KB", "MB", "GB", "TB"];
    let v = Number(n) || 0;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    let s;
    if (i === 0) s = String(Math.round(v));
    else if (v < 10) s = v.toFixed(1);
    else s = String(Math.round(v));
    return s + " " + units[i];
  }

  function fmtRate(n) { return fmtBytes(n) + "/s"; }

  function fmtDuration(sec) {
    let s = Math.max(0, Math.floor(Number(sec) || 0));
    const h = Math.floor(s / 3600);
    s -= h * 3600;
    const m = Math.floor(s / 60);
    s -= m * 60;
    const two = (x) => (x < 10 ? "0" : "") + x;
    if (h > 0) return h + ":" + two(m) + ":" + two(s);
    return m + ":" + two(s);
  }

  function fmtTimeOfDay(at) {
    // RFC 3339 with up to nine fraction digits: keep milliseconds for the parser.
    const norm = String(at || "").replace(/(\.\d{3})\d+/, "$1");
    const d = new Date(norm);
    if (isNaN(d.getTime())) return "--:--:--";
    const two = (x) => (x < 10 ? "0" : "") + x;
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  // ---- rendering ----------------------------------------------------------------------

  function setText(node, text) {
    const s = text === undefined || text === null ? "" : String(text);
    if (node.textContent !== s) node.textContent = s;
  }

  function setPill(key, style) {
    setText(el.pill, t(key));
    el.pill.className = "pill " + style;
  }

  function render(st) {
    const running = !!st.running;
    const sessions = st.sessions || {};
    const traffic = st.traffic || {};
    const proxy = st.proxy || {};
    const lh = st.link_handler || {};
    const settings = st.settings || {};
    const live = Number(sessions.live) || 0;

    if (st.error && !running) setPill("errorState", "warn");
    else if (running && live > 0) setPill("connected", "on");
    else if (running) setPill("connecting", "warn");
    else setPill("disconnected", "off");

    const link = st.link || null;
    el.importCard.hidden = !!link && !changingLink;
    el.connCard.hidden = !link;

    if (link) {
      setText(el.kClient, link.client_id);
      setText(el.kHost, link.host_id);
      setText(el.kServer, link.sig_url);
      setText(el.kProxy, (link.listen || "") + "  (SOCKS5 / HTTP)");
      setText(el.kUptime, running ? fmtDuration(st.uptime_seconds) : t("none"));
      el.connect.hidden = running;
      el.stop.hidden = !running;
      setText(el.connHint, [String(Number(link.count) || 0), t("sessionsLive"), "·",
        t("states") + ":", String(Number(sessions.connected) || 0), t("connected")].join(" "));
    }
    setText(el.connError, st.error || "");

    el.proxyToggle.checked = !!proxy.enabled;
    el.proxyToggle.disabled = proxy.supported === false;
    autoBox.input.checked = !!settings.auto_connect;
    linksBox.input.checked = !!lh.registered;
    linksRow.hidden = lh.supported !== true;

    let detail = "";
    if (switchFailure && performance.now() < switchFailure.until) detail = switchFailure.text;
    else if (proxy.supported === false) detail = t("proxyUnsupported");  // the page's own words, in its language
    else if (proxy.leftover) detail = t("proxyLeftover");
    else if (proxy.detail) detail = proxy.detail;
    setText(el.proxyDetail, detail);

    setText(el.tIn, fmtBytes(traffic.bytes_in));
    setText(el.tOut, fmtBytes(traffic.bytes_out));
    setText(el.tSessions, String(live));
    setText(el.tSessionsSub, [String(Number(sessions.connected) || 0), t("connected"), "·",
      String(Number(sessions.recovering) || 0), "ICE"].join(" "));
    setText(el.tStreams, String(Number(traffic.active_streams) || 0));
    setText(el.tStreamsSub, t("ofTotal") + " " + String(Number(traffic.streams_total) || 0));
    setText(el.trafficState, running ? t("running") : "");

    drawGraph();
    setText(el.version, st.version || "");
    setText(el.footer, st.data_dir || "");
  }

  function drawGraph() {
    const c = el.graph;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    const w = c.width;
    const h = c.height;
    ctx.clearRect(0, 0, w, h);
    ctx.fillStyle = "#1e2a36";
    ctx.fillRect(0, Math.round(h / 3), w, 1);
    ctx.fillRect(0, Math.round((2 * h) / 3), w, 1);
    if (samples.length < 2) return;
    let scale = 1024;
    for (const s of samples) scale = Math.max(scale, s.in, s.out);
    const n = samples.length;
    const line = (key, colour) => {
      ctx.beginPath();
      ctx.lineWidth = 2;
      ctx.lineJoin = "round";
      ctx.strokeStyle = colour;
      for (let i = 0; i < n; i++) {
        const x = 1 + ((w - 2) * i) / (n - 1);
        const y = h - 2 - (samples[i][key] / scale) * (h - 6);
        if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
      }
      ctx.stroke();
    };
    line("out", "#22c1d8");
    line("in", "#6ee7a5");
  }

  // ---- polling ------------------------------------------------------------------------

  async function pollStatus() {
    if (statusBusy || quitting) return;
    statusBusy = true;
    try {
      const st = await api("GET", "/api/status");
      if (quitting) return;
      const now = performance.now();
      const tr = st.traffic || {};
      const bin = Number(tr.bytes_in) || 0;
      const bout = Number(tr.bytes_out) || 0;
      if (prevSample) {
        const elapsed = Math.max(0.2, (now - prevSample.time) / 1000);
        const rin = Math.max(0, bin - prevSample.in) / elapsed;
        const rout = Math.max(0, bout - prevSample.out) / elapsed;
        samples.push({ in: rin, out: rout });
        while (samples.length > MAX_SAMPLES) samples.shift();
        setText(el.tInRate, fmtRate(rin));
        setText(el.tOutRate, fmtRate(rout));
      }
      prevSample = { time: now, in: bin, out: bout };
      status = st;
      render(st);
    } catch (e) {
      if (!quitting) setPill("errorState", "warn");
    } finally {
      statusBusy = false;
    }
  }

  function logAtEnd() {
    const box = el.log;
    return box.scrollHeight - box.scrollTop - box.clientHeight <= 12;
  }

  async function pollLogs() {
    if (logBusy || quitting) return;
    logBusy = true;
    try {
      const after = lastLogSeq;
      const data = await api("GET", "/api/logs?after=" + encodeURIComponent(String(after)));
      if (quitting || !data) return;
      if (lastLogSeq !== after) {
        // A new run of the program was found meanwhile: ask again from its start.
        logBusy = false;
        return pollLogs();
      }
      // A ring numbered below what this page has shown belongs to a new run of the program.
      if (typeof data.seq === "number" && data.seq < lastLogSeq) {
        lastLogSeq = 0;
        logBusy = false;
        return pollLogs();
      }
      const entries = Array.isArray(data.entries) ? data.entries : [];
      if (entries.length === 0) return;
      const box = el.log;
      const atEnd = logAtEnd();
      const frag = document.createDocumentFragment();
      for (const e of entries) {
        const seq = Number(e.seq) || 0;
        if (seq <= lastLogSeq) continue;
        const line = document.createElement("div");
        line.className = "log-line";
        if (e.level === "warn" || e.level === "error") line.classList.add("lv-" + e.level);
        line.textContent = fmtTimeOfDay(e.at) + "  " + String(e.text === undefined ? "" : e.text);
        frag.appendChild(line);
        lastLogSeq = seq;
      }
      box.appendChild(frag);
      while (box.childElementCount > MAX_LOG_LINES) box.removeChild(box.firstElementChild);
      if (atEnd) box.scrollTop = box.scrollHeight;
    } catch (e) {
      /* the status poll shows that the app is away */
    } finally {
      logBusy = false;
    }
  }

  // ---- actions ------------------------------------------------------------------------

  async function busy(button, fn) {
    if (button) button.disabled = true;
    try { await fn(); } finally { if (button) button.disabled = false; }
  }

  async function importText(text) {
    setText(el.importError, "");
    try {
      await api("POST", "/api/link", { text });
      el.importText.value = "";
      changingLink = false;
      await pollStatus();
    } catch (e) {
      setText(el.importError, e.message);
    }
  }

  function onImport() {
    return busy(el.importAction, () => importText(el.importText.value));
  }

  function onFile() {
    const input = el.importFile;
    const file = input.files && input.files[0];
    if (!file) return;
    const reader = new FileReader();
    reader.onload = () => {
      input.value = "";
      busy(el.importFileBtn, () => importText(String(reader.result || "")));
    };
    reader.onerror = () => {
      input.value = "";
      setText(el.importError, reader.error ? String(reader.error.message || reader.error) : "");
    };
    reader.readAsText(file);
  }

  function onConnect() {
    return busy(el.connect, async () => {
      setText(el.connError, "");
      try {
        await api("POST", "/api/connect", {});
      } catch (e) {
        await pollStatus();
        setText(el.connError, e.message);
        return;
      }
      await pollStatus();
    });
  }

  function onDisconnect() {
    return busy(el.stop, async () => {
      try {
        await api("POST", "/api/disconnect", {});
      } catch (e) {
        await pollStatus();
        setText(el.connError, e.message);
        return;
      }
      await pollStatus();
    });
  }

  // A refused switch says why in the detail line for a few seconds; the poll that follows at
  // once puts the switch itself back to what the program reports.
  async function onSwitch(path, on) {
    switchFailure = null;
    try {
      await api("POST", path, { on });
    } catch (e) {
      switchFailure = { text: e.message, until: performance.now() + 8000 };
      setText(el.proxyDetail, e.message);
    }
    await pollStatus();
  }

  async function onAutoConnect() {
    const autoProxy = status && status.settings ? !!status.settings.auto_proxy : true;
    try {
      await api("POST", "/api/settings", { auto_connect: autoBox.input.checked, auto_proxy: autoProxy });
    } catch (e) { /* the next poll shows the real state */ }
    await pollStatus();
  }

  let copiedTimer = null;
  async function onCopy() {
    try {
      const data = await api("GET", "/api/export");
      if (!data || typeof data.link !== "string") return;
      await navigator.clipboard.writeText(data.link);
    } catch (e) {
      return;
    }
    const b = el.copyLink;
    b.textContent = t("copied");
    if (copiedTimer) clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copiedTimer = null;
      b.textContent = t("copyLink");
    }, 1200);
  }

  function onChangeLink() {
    changingLink = true;
    el.importCard.hidden = false;
    el.importText.focus();
    api("POST", "/api/open", {}).catch(() => {});
  }

  function onClearLog() {
    el.log.replaceChildren();
  }

  async function onQuit() {
    quitting = true;
    timers.forEach((id) => clearInterval(id));
    try { await api("POST", "/api/quit", {}); } catch (e) { /* it is going away anyway */ }
    const p = document.createElement("p");
    p.className = "gone";
    p.textContent = t("disconnected");
    document.body.replaceChildren(p);
    document.body.classList.remove("stale");
  }

  // ---- start --------------------------------------------------------------------------

  function checkRow(id, key) {
    const row = document.createElement("label");
    row.className = "check";
    const input = document.createElement("input");
    input.type = "checkbox";
    input.id = id;
    const label = document.createElement("span");
    label.textContent = t(key);
    row.append(input, label);
    el.proxyOptions.appendChild(row);
    return { row, input, label };
  }

  function pollInterval(name, fallback) {
    // A faster poll for tests of long runs: ?poll=<ms> scales both loops down.
    const q = new URLSearchParams(window.location.search).get("poll");
    const ms = q === null ? NaN : Number(q);
    if (!isFinite(ms) || ms < 5 || ms >= 1000) return fallback;
    return name === "logs" ? ms * 2 : ms;
  }

  function start() {
    const ids = {
      pill: "pill", lang: "lang", version: "version", offline: "offline",
      importCard: "import-card", importText: "import-text", importAction: "import-action",
      importFileBtn: "import-file-btn", importFile: "import-file", importError: "import-error",
      connCard: "conn-card", copyLink: "copy-link", changeLink: "change-link",
      kClient: "k-client", kHost: "k-host", kServer: "k-server", kProxy: "k-proxy",
      kUptime: "k-uptime", connect: "connect", stop: "stop", connError: "conn-error",
      connHint: "conn-hint", proxyToggle: "proxy-toggle", proxyDetail: "proxy-detail",
      proxyOptions: "proxy-options", trafficState: "traffic-state", tIn: "t-in",
      tInRate: "t-in-rate", tOut: "t-out", tOutRate: "t-out-rate", tSessions: "t-sessions",
      tSessionsSub: "t-sessions-sub", tStreams: "t-streams", tStreamsSub: "t-streams-sub",
      graph: "graph", log: "log", logClear: "log-clear", footer: "footer-info", quit: "quit",
    };
    for (const k of Object.keys(ids)) el[k] = $(ids[k]);

    const tokens = cookieTokens();
    apiToken = tokens.length ? tokens[tokens.length - 1] : "";
    lang = chooseLang();

    autoBox = checkRow("auto-connect", "autoConnect");
    linksBox = checkRow("register-links", "registerLinks");
    linksRow = linksBox.row;
    linksRow.hidden = true;

    el.lang.addEventListener("click", switchLang);
    el.importAction.addEventListener("click", onImport);
    el.importFileBtn.addEventListener("click", () => el.importFile.click());
    el.importFile.addEventListener("change", onFile);
    el.connect.addEventListener("click", onConnect);
    el.stop.addEventListener("click", onDisconnect);
    el.copyLink.addEventListener("click", onCopy);
    el.changeLink.addEventListener("click", onChangeLink);
    el.proxyToggle.addEventListener("change", () => onSwitch("/api/proxy", el.proxyToggle.checked));
    linksBox.input.addEventListener("change", () => onSwitch("/api/linkhandler", linksBox.input.checked));
    autoBox.input.addEventListener("change", onAutoConnect);
    el.logClear.addEventListener("click", onClearLog);
    // A log read at its end stays at its end when the window's width rewraps its lines.
    let logPinned = true;
    el.log.addEventListener("scroll", () => { logPinned = logAtEnd(); }, { passive: true });
    window.addEventListener("resize", () => { if (logPinned) el.log.scrollTop = el.log.scrollHeight; });
    el.quit.addEventListener("click", onQuit);

    applyLang();
    drawGraph();
    pollStatus();
    pollLogs();
    timers.push(setInterval(pollStatus, pollInterval("status", 1000)));
    timers.push(setInterval(pollLogs, pollInterval("logs", 2000)));
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
