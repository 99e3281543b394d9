// kvt-web's page: shows what the receiver reports (pushed by the server as events) and asks for
// changes through the server. A value is shown only once the receiver has reported it.
"use strict";
(function () {
  const token = document.querySelector('meta[name="kvt-web-token"]').content;
  const $ = (id) => document.getElementById(id);
  const DIGITS = 10; // up to 4 294 967 295 Hz
  const HISTORY_MS = 5 * 60 * 1000;
  let state = null;
  let history = []; // [unix ms, dBm]
  let modesBuilt = false;

  // ---- messages -------------------------------------------------------------------------------
  let messageTimer = 0;
  function say(text, ok) {
    const box = $("message");
    box.textContent = text;
    box.className = "message" + (ok ? " ok" : "");
    box.hidden = false;
    clearTimeout(messageTimer);
    messageTimer = setTimeout(() => { box.hidden = true; }, ok ? 2000 : 6000);
  }
  window.kvtWebSay = say; // the memories view's messages

  // ---- sets: one in flight per setting, the latest wish queued behind it ------------------------
  const pending = {};
  function requestSet(name, value) {
    const p = pending[name] || (pending[name] = { busy: false, next: null, target: null });
    p.target = value;
    if (p.busy) { p.next = value; return; }
    send(name, value, p);
  }
  async function send(name, value, p) {
    p.busy = true;
    try {
      const response = await fetch("/api/set", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-KVT-Web-Token": token },
        body: JSON.stringify({ name: name, value: String(value) }),
      });
      const body = await response.json().catch(() => ({}));
      if (response.status === 403 && /token/.test(body.error || "")) {
        say("kvt-web was restarted: reloading the page");
        setTimeout(() => location.reload(), 1000);
      } else if (body.result === "applied") {
        // the event stream shows the new value
      } else if (body.result === "not-taken") {
        say("Not taken: " + (body.message || "the receiver refused it").replace(/^not taken: /, ""));
      } else if (body.result) {
        say(labelOf(name) + ": " + (body.message || body.result));
      } else {
        say(labelOf(name) + ": " + (body.error || "refused (" + response.status + ")"));
      }
    } catch (e) {
      say("kvt-web is not reachable");
    } finally {
      p.busy = false;
      if (p.next !== null) {
        const next = p.next;
        p.next = null;
        send(name, next, p);
      } else {
        p.target = null;
      }
    }
  }
  function labelOf(name) {
    return { frequency: "Frequency", mode: "Mode", bandwidth: "Bandwidth", volume: "Volume", mute: "Mute" }[name] || name;
  }

  // ---- frequency digits -----------------------------------------------------------------------
  const freq = $("freq");
  const digits = [];
  (function buildDigits() {
    for (let i = DIGITS - 1; i >= 0; i--) {
      const d = document.createElement("span");
      d.className = "digit";
      d.tabIndex = 0;
      d.dataset.step = String(10 ** i);
      d.setAttribute("role", "spinbutton");
      d.setAttribute("aria-label", "digit for " + (10 ** i).toLocaleString("en") + " Hz");
      d.textContent = "-";
      freq.appendChild(d);
      digits.push(d);
      if (i > 0 && i % 3 === 0) {
        const sep = document.createElement("span");
        sep.className = "sep";
        sep.textContent = ".";
        freq.appendChild(sep);
      }
    }
    const unit = document.createElement("span");
    unit.className = "unit";
    unit.textContent = "Hz";
    freq.appendChild(unit);
  })();
  function tuningBase() {
    const p = pending.frequency;
    if (p && p.target !== null) return p.target;
    return state && state.frequency !== null ? state.frequency : null;
  }
  function stepBy(step) {
    const base = tuningBase();
    if (base === null) return;
    const next = Math.min(4294967295, Math.max(1, base + step));
    if (next !== base) requestSet("frequency", next);
  }
  function setDigit(d, n) {
    const base = tuningBase();
    if (base === null) return;
    const step = Number(d.dataset.step);
    const current = Math.floor(base / step) % 10;
    stepBy((n - current) * step);
  }
  digits.forEach((d, index) => {
    d.addEventListener("click", (e) => {
      const r = d.getBoundingClientRect();
      stepBy((e.clientY < r.top + r.height / 2 ? 1 : -1) * Number(d.dataset.step));
    });
    d.addEventListener("wheel", (e) => {
      e.preventDefault();
      if (e.deltaY !== 0) stepBy((e.deltaY < 0 ? 1 : -1) * Number(d.dataset.step));
    }, { passive: false });
    d.addEventListener("keydown", (e) => {
      const step = Number(d.dataset.step);
      if (e.key === "ArrowUp" || e.key === "+") stepBy(step);
      else if (e.key === "ArrowDown" || e.key === "-") stepBy(-step);
      else if (e.key === "ArrowLeft" && index > 0) digits[index - 1].focus();
      else if (e.key === "ArrowRight" && index < digits.length - 1) digits[index + 1].focus();
      else if (/^[0-9]$/.test(e.key)) {
        setDigit(d, Number(e.key));
        if (index < digits.length - 1) digits[index + 1].focus();
      } else return;
      e.preventDefault();
    });
  });

  // "7100000", "7100k", "7.1 MHz", "14,200 kHz", "3.5G"
  function parseFrequency(text) {
    const m = /^\s*([0-9]+(?:[.,][0-9]+)?|[0-9]{1,3}(?:[ ,'][0-9]{3})+)\s*([kmg]?)(?:hz)?\s*$/i.exec(text);
    if (!m) return null;
    let number = m[1];
    if (/^[0-9]{1,3}([ ,'][0-9]{3})+$/.test(number)) number = number.replace(/[ ,']/g, "");
    const value = Number(number.replace(",", ".")) * { "": 1, k: 1e3, m: 1e6, g: 1e9 }[m[2].toLowerCase()];
    const hz = Math.round(value);
    return hz >= 1 && hz <= 4294967295 ? hz : null;
  }
  $("freq-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const hz = parseFrequency($("freq-input").value);
    if (hz === null) { say("Not a frequency: write Hz, or a number with k or M (7100k, 14.2M)"); return; }
    requestSet("frequency", hz);
    $("freq-input").blur();
  });
  $("bw-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const hz = Number($("bw-input").value.trim());
    if (!Number.isInteger(hz) || hz < 1) { say("Not a bandwidth: write it in Hz"); return; }
    requestSet("bandwidth", hz);
  });

  // ---- volume and mute ------------------------------------------------------------------------
  const volume = $("volume");
  let dragging = false;
  volume.addEventListener("pointerdown", () => { dragging = true; });
  window.addEventListener("pointerup", () => { dragging = false; });
  volume.addEventListener("change", () => { dragging = false; requestSet("volume", Number(volume.value)); });
  $("mute").addEventListener("click", () => {
    if (!state || state.mute === null) return;
    requestSet("mute", state.mute ? 0 : 1);
  });

  // ---- showing the state ----------------------------------------------------------------------
  function buildModes(names) {
    const box = $("modes");
    names.forEach((name) => {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = name;
      b.dataset.mode = name;
      b.setAttribute("aria-pressed", "false");
      b.addEventListener("click", () => requestSet("mode", name));
      box.appendChild(b);
    });
    modesBuilt = true;
  }
  const show = (v, suffix) => (v === null || v === undefined ? "\u2014" : v + (suffix || ""));
  function sUnits(dbm) {
    // S9 is -73 dBm on short wave, 6 dB per S unit below it
    if (dbm >= -73) return "S9" + (dbm > -73 ? "+" + (dbm + 73) : "");
    return "S" + Math.max(0, Math.round(9 + (dbm + 73) / 6));
  }
  function render() {
    const s = state;
    if (!modesBuilt && s.modes) buildModes(s.modes);
    const status = $("status");
    let label, kind;
    if (!s.connected) { kind = "disconnected"; label = "disconnected: KVTBridge not reachable, retrying"; }
    else if (s.power === null) { kind = "connecting"; label = "waiting for the receiver"; }
    else if (s.power <= 0) { kind = "off"; label = "receiver off"; }
    else { kind = "on"; label = "receiver on"; }
    status.dataset.state = kind;
    status.textContent = label;
    document.body.classList.toggle("disconnected", !s.connected);
    document.body.classList.toggle("off", s.connected && s.power !== null && s.power <= 0);
    $("receiver").textContent = s.receiver || "Receiver";
    $("serial").textContent = s.serial ? "serial " + s.serial : "";
    document.title = (s.receiver || "Receiver") + (s.frequency !== null ? " \u2013 " + (s.frequency / 1e3).toLocaleString("en") + " kHz" : "");

    const f = s.frequency;
    freq.dataset.value = f === null ? "" : String(f);
    const text = f === null ? "" : String(f).padStart(DIGITS, "0");
    const lead = f === null ? DIGITS : DIGITS - String(f).length;
    digits.forEach((d, i) => {
      d.textContent = f === null ? "-" : text[i];
      d.classList.toggle("lead", i < lead);
    });
    document.querySelectorAll("#modes button").forEach((b) => b.setAttribute("aria-pressed", String(b.dataset.mode === s.mode)));
    $("bw").textContent = show(s.bandwidth, " Hz");
    volume.max = s.volumeMaximum === null ? 0 : s.volumeMaximum;
    volume.disabled = s.volumeMaximum === null || s.volume === null;
    if (!dragging && s.volume !== null) volume.value = s.volume;
    $("volume-value").textContent = s.volume === null ? "\u2014" : s.volume + (s.volumeMaximum !== null ? " / " + s.volumeMaximum : "");
    const mute = $("mute");
    mute.setAttribute("aria-pressed", String(s.mute === 1));
    mute.textContent = s.mute === 1 ? "Muted" : "Mute";
    mute.disabled = s.mute === null;
    const bar = $("meter-bar");
    if (s.smeter === null) { bar.style.width = "0"; $("meter-value").textContent = "\u2014"; }
    else {
      bar.style.width = Math.max(0, Math.min(100, (s.smeter + 130) / 1.1)) + "%";
      $("meter-value").textContent = sUnits(s.smeter) + "  (" + s.smeter + " dBm)";
    }
  }

  // ---- the S-meter's plot ---------------------------------------------------------------------
  const plot = $("plot");
  let drawQueued = false;
  function addSample(t, dbm) {
    if (history.length && t - history[history.length - 1][0] < 500) return;
    history.push([t, dbm]);
    while (history.length && t - history[0][0] > HISTORY_MS) history.shift();
    queueDraw();
  }
  function queueDraw() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(draw);
  }
  function draw() {
    drawQueued = false;
    const ratio = window.devicePixelRatio || 1;
    const w = plot.clientWidth, h = plot.clientHeight;
    if (plot.width !== Math.round(w * ratio) || plot.height !== Math.round(h * ratio)) {
      plot.width = Math.round(w * ratio);
      plot.height = Math.round(h * ratio);
    }
    const g = plot.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    const top = -20, bottom = -130;
    const y = (dbm) => ((top - dbm) / (top - bottom)) * h;
    g.strokeStyle = "#2a3541";
    g.fillStyle = "#8895a3";
    g.font = "11px system-ui, sans-serif";
    g.lineWidth = 1;
    [[-33, "S9+40"], [-53, "S9+20"], [-73, "S9"], [-85, "S7"], [-97, "S5"], [-109, "S3"], [-121, "S1"]]
      .forEach(([level, label]) => {
        g.beginPath(); g.moveTo(0, y(level)); g.lineTo(w, y(level)); g.stroke();
        g.fillText(label, 4, y(level) - 3);
      });
    const now = Date.now();
    g.fillText("\u2212" + HISTORY_MS / 60000 + " min", 4, h - 4);
    g.strokeStyle = "#4fb3ff";
    g.lineWidth = 2;
    g.beginPath();
    let started = false, last = null;
    history.forEach(([t, dbm]) => {
      const x = w - ((now - t) / HISTORY_MS) * w;
      // a gap of more than 5 s (receiver off, disconnected) is left empty
      if (!started || (last !== null && t - last > 5000)) g.moveTo(x, y(dbm)); else g.lineTo(x, y(dbm));
      started = true;
      last = t;
    });
    g.stroke();
  }
  window.addEventListener("resize", queueDraw);
  setInterval(queueDraw, 2000); // the time axis moves on while the level is steady

  // ---- the event stream -----------------------------------------------------------------------
  function connect() {
    const events = new EventSource("/api/events");
    events.addEventListener("state", (e) => {
      const s = JSON.parse(e.data);
      if (s.history) {
        history = s.history.slice();
        delete s.history;
      }
      state = s;
      render();
      if (s.smeter !== null) addSample(Date.now(), s.smeter); else queueDraw();
    });
    events.addEventListener("error", () => {
      if (events.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
      const status = $("status");
      status.dataset.state = "disconnected";
      status.textContent = "disconnected: kvt-web not reachable, retrying";
      document.body.classList.add("disconnected");
    });
  }
  connect();
})();
