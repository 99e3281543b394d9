// kvt-web's memories and scan view: the station log's lists and hits, and the scan's controls,
// asked of the server only while the view is shown. What the server refuses (a read-only address,
// a log that cannot be opened, no scanner in this program) is shown as it says it.
"use strict";
(function () {
  const token = document.querySelector('meta[name="kvt-web-token"]').content;
  const $ = (id) => document.getElementById(id);
  const say = (text, ok) => window.kvtWebSay(text, ok);
  const DAY_MS = 24 * 3600 * 1000;
  const HITS_KEPT = 500;
  let shown = false;
  let ticker = 0;
  let ticks = 0;
  let readOnly = false;
  let maxImportBytes = 0;
  let current = "";
  let drawn = ""; // the list and channels the table shows, as the server gave them
  let scan = null; // the scan's state, or null without a scanner
  const hits = new Map(); // start|frequency|channel -> hit
  let hitsSince = 0;

  // A request; a body makes it a change (JSON with the page's token). Never throws.
  async function call(path, body) {
    const init = {};
    if (body !== undefined) {
      init.method = "POST";
      init.headers = { "Content-Type": "application/json", "X-KVT-Web-Token": token };
      init.body = JSON.stringify(body);
    }
    try {
      const response = await fetch(path, init);
      const data = await response.json().catch(() => ({}));
      if (response.status === 403 && /token/.test(data.error || "")) {
        say("kvt-web was restarted: reloading the page");
        setTimeout(() => location.reload(), 1000);
      }
      return { status: response.status, body: data };
    } catch (e) {
      return { status: 0, body: { error: "kvt-web is not reachable" } };
    }
  }
  const failed = (r) => r.body.error || "refused (" + r.status + ")";
  const mhz = (hz) => (hz / 1e6).toFixed(6).replace(/(\.\d{3})(\d{3})$/, "$1\u2009$2");
  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  // ---- the views ------------------------------------------------------------------------------
  function showView() {
    const memories = location.hash === "#memories";
    $("receiver-view").hidden = memories;
    $("memories-view").hidden = !memories;
    $("view-receiver").toggleAttribute("aria-current", !memories);
    $("view-memories").toggleAttribute("aria-current", memories);
    if (memories === shown) return;
    shown = memories;
    clearInterval(ticker);
    if (!memories) return;
    refreshLists();
    pollScan();
    pollHits();
    ticker = setInterval(() => {
      ticks++;
      pollScan();
      if (ticks % 2 === 0) pollHits();
      if (ticks % 5 === 0) refreshLists();
    }, 1000);
  }
  window.addEventListener("hashchange", showView);

  // ---- the lists ------------------------------------------------------------------------------
  async function refreshLists(select) {
    const r = await call("/api/lists");
    const error = $("mem-error");
    document.body.classList.toggle("no-log", r.status !== 200);
    if (r.status !== 200) {
      error.textContent = failed(r);
      error.hidden = false;
      return;
    }
    error.hidden = true;
    readOnly = r.body.readOnly;
    maxImportBytes = r.body.maxImportBytes;
    document.body.classList.toggle("watch-only", readOnly);
    $("mem-watch").hidden = !readOnly;
    $("mem-log").textContent = "station log: " + r.body.log + (r.body.notice ? " \u2013 " + r.body.notice : "");
    const names = r.body.lists;
    if (select !== undefined) current = select;
    if (!names.includes(current)) current = names.length ? names[0] : "";
    const box = $("mem-list");
    const same = box.options.length === names.length && names.every((n, i) => box.options[i].value === n);
    if (!same) {
      box.textContent = "";
      names.forEach((name) => {
        const option = document.createElement("option");
        option.value = option.textContent = name;
        box.appendChild(option);
      });
    }
    box.value = current;
    box.disabled = !names.length;
    for (const [id, format] of [["export-chirp", "chirp"], ["export-gqrx", "gqrx"]]) {
      const link = $(id);
      if (current) link.href = "/api/lists/export?format=" + format + "&name=" + encodeURIComponent(current);
      else link.removeAttribute("href");
    }
    $("mem-delete").disabled = !current;
    await loadChannels();
  }
  $("mem-list").addEventListener("change", () => refreshLists($("mem-list").value));

  async function loadChannels() {
    const body = $("channels").tBodies[0];
    if (!current) {
      body.textContent = "";
      drawn = "";
      $("channels-empty").hidden = false;
      return;
    }
    const name = current;
    const r = await call("/api/lists/channels?name=" + encodeURIComponent(name));
    if (name !== current) return;
    if (r.status !== 200) { say(name + ": " + failed(r)); return; }
    // A long list is drawn again only when it has changed.
    const seen = JSON.stringify([name, readOnly, r.body.channels]);
    if (seen === drawn) return;
    drawn = seen;
    body.textContent = "";
    r.body.channels.forEach((c, index) => {
      const row = document.createElement("tr");
      row.dataset.index = index;
      row.dataset.frequency = c.frequency;
      row.classList.toggle("locked", c.lockout);
      cell(row, c.name + (c.priority ? " \u2605" : ""));
      cell(row, mhz(c.frequency), "num");
      cell(row, c.mode || "\u2014");
      cell(row, c.bandwidth ? (c.bandwidth / 1e3).toLocaleString("en") + " kHz" : "\u2014", "num");
      cell(row, c.group);
      const lock = document.createElement("input");
      lock.type = "checkbox";
      lock.className = "lockout";
      lock.checked = c.lockout;
      lock.disabled = readOnly;
      lock.setAttribute("aria-label", "lock " + (c.name || mhz(c.frequency)) + " out of scans");
      lock.addEventListener("change", () => change("/api/lists/lockout",
        { list: name, index: index, lockout: lock.checked }));
      cell(row, "").appendChild(lock);
      const actions = cell(row, "", "actions");
      const tune = document.createElement("button");
      tune.type = "button";
      tune.className = "tune changes";
      tune.textContent = "Tune";
      tune.addEventListener("click", () => tuneTo(name, index));
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "remove changes";
      remove.textContent = "\u00d7";
      remove.setAttribute("aria-label", "remove " + (c.name || mhz(c.frequency)));
      remove.addEventListener("click", () => change("/api/lists/remove", { list: name, index: index }));
      actions.append(tune, remove);
      body.appendChild(row);
    });
    $("channels-empty").hidden = r.body.channels.length > 0;
  }

  // A change to the lists, then the lists as they now are.
  async function change(path, body, done) {
    const r = await call(path, body);
    if (r.status !== 200) say(failed(r));
    else if (done) done(r.body);
    await refreshLists();
    return r;
  }
  async function tuneTo(list, index) {
    const r = await call("/api/lists/tune", { list: list, index: index });
    if (r.body.result !== "applied" && r.body.result !== "adjusted") {
      say("Tune: " + (r.body.message || failed(r)));
    }
  }

  $("add-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const list = current || "Memories";
    change("/api/lists/add-current", { list: list, name: $("add-name").value, group: $("add-group").value },
      (body) => {
        current = list;
        $("add-name").value = "";
        say("Added " + mhz(body.channel.frequency) + " MHz to " + list, true);
      });
  });
  $("new-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const name = $("new-name").value.trim();
    if (!name) { say("A list needs a name"); return; }
    change("/api/lists/create", { name: name }, () => { current = name; $("new-name").value = ""; });
  });
  $("mem-delete").addEventListener("click", () => {
    if (!current || !confirm("Delete the list " + current + " and its channels?")) return;
    change("/api/lists/delete", { name: current });
  });
  $("import-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const file = $("import-file").files[0];
    const result = $("import-result");
    if (!file) { say("Choose a file to import"); return; }
    if (maxImportBytes && file.size > maxImportBytes) {
      result.textContent = file.name + ": larger than the " + Math.round(maxImportBytes / 1024) + " KiB a file may take";
      return;
    }
    result.textContent = "reading " + file.name + "\u2026";
    const text = await file.text();
    const r = await change("/api/lists/import", { file: file.name, text: text, name: $("import-name").value.trim() },
      (body) => { current = body.name; });
    result.textContent = r.status === 200
      ? "Imported " + r.body.channels + " channels from " + r.body.format + " as " + r.body.name
      : "Not imported: " + failed(r);
    result.dataset.outcome = r.status === 200 ? "imported" : "refused";
    if (r.status === 200) { $("import-file").value = ""; $("import-name").value = ""; }
  });

  // ---- the scan -------------------------------------------------------------------------------
  async function pollScan() {
    const r = await call("/api/scan");
    showScan(r);
  }
  function showScan(r) {
    const box = $("scan-state");
    const none = r.status !== 200;
    scan = none ? null : r.body;
    document.body.classList.toggle("no-scanner", none);
    box.dataset.phase = none ? "none" : scan.phase;
    if (none) box.textContent = failed(r);
    else {
      let text = { idle: "idle", scanning: "scanning", paused: "paused", listening: "listening" }[scan.phase] || scan.phase;
      if (scan.list) text += " \u2013 " + scan.list;
      if (scan.frequency) text += ": " + (scan.channel ? scan.channel + ", " : "") + mhz(scan.frequency) + " MHz";
      if (scan.holder) text += " (the receiver is held by " + scan.holder + ")";
      if (scan.message) text += " \u2013 " + scan.message;
      box.textContent = text;
    }
    const running = scan && scan.phase !== "idle";
    $("scan-start").disabled = none || running || !current;
    $("scan-pause").disabled = none || !running;
    $("scan-skip").disabled = none || !running;
    $("scan-stop").disabled = none || !running;
    $("scan-pause").textContent = scan && scan.phase === "paused" ? "Resume" : "Pause";
  }
  async function control(path, body) {
    const r = await call(path, body || {});
    if (r.status !== 200) say("Scan: " + failed(r));
    showScan(r.status === 200 ? r : await call("/api/scan"));
  }
  $("scan-start").addEventListener("click", () => {
    const threshold = Number($("scan-threshold").value);
    const hang = Number($("scan-hang").value);
    if (!Number.isInteger(threshold)) { say("The threshold is a whole number of dBm"); return; }
    if (!(hang >= 0)) { say("The hang is a number of seconds"); return; }
    control("/api/scan/start", { list: current, threshold: threshold, hangMs: Math.round(hang * 1000),
      lockoutHits: $("scan-lockout").checked });
  });
  $("scan-pause").addEventListener("click", () => control("/api/scan/pause", { paused: !(scan && scan.phase === "paused") }));
  $("scan-skip").addEventListener("click", () => control("/api/scan/skip"));
  $("scan-stop").addEventListener("click", () => control("/api/scan/stop"));

  // ---- the hits: read from the station log, whoever wrote them --------------------------------
  let hitsBusy = false;
  async function pollHits() {
    if (hitsBusy) return;
    hitsBusy = true;
    try {
      if (!hitsSince) hitsSince = Date.now() - DAY_MS;
      for (;;) {
        const asked = hitsSince;
        const r = await call("/api/hits?since=" + asked);
        if (r.status !== 200) return;
        r.body.hits.forEach((h) => {
          hits.set(h.start + "|" + h.frequency + "|" + h.channel, h);
          hitsSince = Math.max(hitsSince, h.start);
        });
        // More hits than one answer holds that all started in the same millisecond: the rest
        // are not shown rather than asked for forever.
        if (!r.body.more || hitsSince === asked) break;
      }
      const newest = [...hits.values()].sort((a, b) => b.start - a.start);
      newest.slice(HITS_KEPT).forEach((h) => hits.delete(h.start + "|" + h.frequency + "|" + h.channel));
      showHits(newest.slice(0, HITS_KEPT));
    } finally {
      hitsBusy = false;
    }
  }
  function showHits(rows) {
    const body = $("hits").tBodies[0];
    body.textContent = "";
    rows.forEach((h) => {
      const row = document.createElement("tr");
      row.dataset.frequency = h.frequency;
      cell(row, new Date(h.start).toLocaleString("en-GB"));
      cell(row, mhz(h.frequency), "num");
      cell(row, h.channel || "\u2014");
      cell(row, h.mode || "\u2014");
      cell(row, h.peak.toFixed(1), "num");
      cell(row, h.mean.toFixed(1), "num");
      cell(row, ((h.end - h.start) / 1000).toFixed(1), "num");
      body.appendChild(row);
    });
    $("hits-empty").hidden = rows.length > 0;
  }

  showView();
})();
