// The site's page: polls the serve's JSON API once a second and draws what it answers.
// Every request goes to this page's own origin; actions carry the token the serve issued.
"use strict";

const REFRESH_MS = 1000;
const PLOT_REFRESH_MS = 10000;
const state = { token: "", bearer: localStorage.getItem("kivoctl-bearer") || "", selected: "",
                plot: null, plotAt: 0, shown: {}, busy: false };

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("data-")) e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(c == null ? "" : String(c)));
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  return e;
}

class ApiError extends Error {
  constructor(status, text) { super(text); this.status = status; }
}

async function api(path, options = {}) {
  const headers = Object.assign({}, options.headers || {});
  if (state.bearer) headers["Authorization"] = "Bearer " + state.bearer;
  const r = await fetch(path, Object.assign({}, options, { headers, credentials: "omit", cache: "no-store" }));
  let body = null;
  try { body = await r.json(); } catch (e) { body = null; }
  if (r.status === 401) { askToken(); throw new ApiError(401, "token needed"); }
  if (!r.ok) throw new ApiError(r.status, body && body.error ? body.error : "HTTP " + r.status);
  return body;
}

async function post(path, body) {
  return api(path, { method: "POST", body: JSON.stringify(body || {}),
                     headers: { "Content-Type": "application/json", "X-Kivo-Token": state.token } });
}

function askToken() {
  $("login").classList.remove("hidden");
  $("main").classList.add("hidden");
}

$("login").addEventListener("submit", (ev) => {
  ev.preventDefault();
  state.bearer = $("bearer").value.trim();
  localStorage.setItem("kivoctl-bearer", state.bearer);
  $("login").classList.add("hidden");
  $("main").classList.remove("hidden");
  start();
});
$("forget").addEventListener("click", () => { localStorage.removeItem("kivoctl-bearer"); location.reload(); });

// ---- formatting ----------------------------------------------------------------------------

function fmtValue(v) {
  if (v === null || v === undefined) return "–";
  if (typeof v === "boolean") return v ? "on" : "off";
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : String(Number(v.toFixed(3)));
  return String(v);
}

function fmtAge(unix, now) {
  if (!unix) return "never";
  const s = Math.max(0, now - unix);
  return s < 60 ? s + " s ago" : s < 3600 ? Math.floor(s / 60) + " min ago" : new Date(unix * 1000).toLocaleString();
}

// "DOUBLE(21.5000)" -> "21.5", the way a person reads a point's value.
function fmtPoint(text) {
  const m = /^[A-Z0-9_]+\((.*)\)$/s.exec(text || "");
  if (!m) return text || "–";
  const n = Number(m[1]);
  return m[1] !== "" && Number.isFinite(n) ? fmtValue(n) : m[1];
}

function fmtTime(unix) { return unix > 0 ? new Date(unix * 1000).toLocaleString() : "–"; }

function short(id) { return id ? id.slice(0, 8) + "…" : "–"; }

// Redraws a part only when its data changed, so buttons stay put between refreshes.
function changed(key, data) {
  const text = JSON.stringify(data);
  if (state.shown[key] === text) return false;
  state.shown[key] = text;
  return true;
}

// ---- controllers ---------------------------------------------------------------------------

function renderControllers(list, now) {
  if (!state.selected || !list.some((c) => c.network === state.selected)) {
    const first = list.find((c) => c.up);
    state.selected = first ? first.network : "";
  }
  if (!changed("controllers", [list, state.selected, Math.floor(now / 5)])) return;
  const body = $("controllers").tBodies[0];
  body.replaceChildren(...list.map((c) => {
    const alarms = c.alarms_raised == null ? "–" : c.alarms_raised + " raised, " + c.alarms_unsigned + " unsigned";
    const row = el("tr", { "data-network": c.network, class: c.network === state.selected ? "selected" : "" },
      el("td", {}, el("strong", {}, c.name || "(no name)")), el("td", {}, c.area),
      el("td", { class: "mono", title: c.network }, c.network), el("td", { class: "mono", title: c.device }, short(c.device)),
      el("td", {}, c.version || "–"),
      el("td", { class: c.up ? "up" : "down" }, c.up ? "up" : "down"),
      el("td", {}, c.up ? fmtAge(c.last_heartbeat, now) : "–"), el("td", {}, alarms));
    row.addEventListener("click", () => { state.selected = c.network; state.plot = null; state.shown = {}; tick(); });
    return row;
  }));
  if (!list.length) body.append(el("tr", {}, el("td", { colSpan: 8, class: "muted" }, "No controller has connected yet.")));
}

// ---- applications and schedules ---------------------------------------------------------

function renderApps(data) {
  if (!changed("apps", data)) return;
  const box = $("apps");
  if (!data.apps.length) { box.replaceChildren(el("p", { class: "muted" }, "No applications.")); return; }
  box.replaceChildren(...data.apps.map((a) => {
    const rows = (a.values || []).map((v) => el("tr", {},
      el("td", {}, "#" + v.block), el("td", {}, v.typename || String(v.type)), el("td", {}, v.output),
      el("td", { class: "value", "data-app": a.uuid, "data-block": String(v.block), "data-output": v.output },
        fmtValue(v.value))));
    return el("div", { class: "app", "data-app": a.uuid },
      el("h4", {}, a.name || a.uuid, " ", el("span", { class: "muted" }, a.description || "")),
      a.error ? el("p", { class: "down" }, a.error) :
        el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Block"), el("th", {}, "Type"), el("th", {}, "Output"),
          el("th", {}, "Value"))), el("tbody", {}, ...rows)));
  }));
}

function renderSchedules(data) {
  if (!changed("schedules", data.schedules)) return;
  const box = $("schedules");
  if (!data.schedules.length) { box.replaceChildren(el("p", { class: "muted" }, "No schedule blocks.")); return; }
  box.replaceChildren(el("table", {},
    el("thead", {}, el("tr", {}, el("th", {}, "Application"), el("th", {}, "Now"), el("th", {}, "Next"),
      el("th", {}, "From"), el("th", {}, "To"), el("th", {}, "Outputs"))),
    el("tbody", {}, ...data.schedules.map((s) => el("tr", { "data-schedule": s.app + "/" + s.block },
      el("td", {}, (s.app_name || "") + " #" + s.block),
      el("td", { class: s.Active ? "up" : "muted" }, s.Active ? "active" : "inactive"),
      el("td", {}, s.NextTitle || "–"), el("td", {}, fmtTime(s.NextStart)), el("td", {}, fmtTime(s.NextEnd)),
      el("td", {}, (s.outputs || []).map((o, i) => o ? String(i + 1) : "").filter(Boolean).join(", ") || "none"))))));
}

// ---- alarms --------------------------------------------------------------------------------

function alarmButtons(a) {
  const actions = [];
  if (a.active && !a.signed) actions.push("sign");
  if (a.signed) actions.push("unsign");
  actions.push(a.blocked ? "unblock" : "block");
  return actions.map((action) => {
    const b = el("button", { type: "button", "data-action": action, "data-alarm": a.uuid }, action);
    b.addEventListener("click", () => alarmAction(a.uuid, action));
    return b;
  });
}

function renderAlarms(data) {
  if (!changed("alarms", data)) return;
  const box = $("alarms");
  if (!data.list.length) { box.replaceChildren(el("p", { class: "muted" }, "No alarms.")); return; }
  box.replaceChildren(el("table", {},
    el("thead", {}, el("tr", {}, el("th", {}, "Title"), el("th", {}, "Path"), el("th", {}, "State"), el("th", {}, "Count"),
      el("th", {}, ""))),
    el("tbody", {}, ...data.list.map((a) => el("tr", { "data-alarm": a.uuid, "data-status": a.status },
      el("td", { title: a.description }, a.title), el("td", {}, a.path),
      el("td", { class: "state-" + a.status.replace(" ", "-") }, a.status), el("td", {}, a.counter),
      el("td", {}, ...alarmButtons(a)))))));
}

async function alarmAction(uuid, action) {
  const c = state.selected;
  try {
    const r = await post("/api/controllers/" + encodeURIComponent(c) + "/alarms/" + uuid + "/" + action);
    $("action").textContent = action + ": " + (r.code === 0 ? "done" : r.code === 1 ? "unchanged" : "refused (" + r.code + ")");
  } catch (e) {
    $("action").textContent = action + " failed: " + e.message;
  }
  tick();
}

// ---- points and the history plot --------------------------------------------------------

function renderPoints(data) {
  if (!changed("points", data)) return;
  const box = $("points");
  if (!data.points.length) { box.replaceChildren(el("p", { class: "muted" }, "No shared points.")); return; }
  box.replaceChildren(el("table", {},
    el("thead", {}, el("tr", {}, el("th", {}, "Path"), el("th", {}, "Id"), el("th", {}, "Direction"), el("th", {}, "Value"),
      el("th", {}, "Unit"), el("th", {}, ""))),
    el("tbody", {}, ...data.points.map((p) => {
      const b = el("button", { type: "button", "data-plot": p.id }, "history");
      b.addEventListener("click", () => { state.plot = { id: p.id, path: p.path || p.id, range: "hour" }; state.plotAt = 0; tick(); });
      return el("tr", { "data-point": p.id }, el("td", {}, p.path), el("td", { class: "mono", title: p.id }, short(p.id)),
        el("td", {}, p.dir === 0 ? "output" : "input"), el("td", { class: "value", title: p.value }, fmtPoint(p.value)), el("td", {}, p.unit), el("td", {}, b));
    }))));
}

document.querySelectorAll("[data-range]").forEach((b) => b.addEventListener("click", () => {
  if (!state.plot) return;
  state.plot.range = b.getAttribute("data-range");
  state.plotAt = 0;
  tick();
}));

function drawPlot(h) {
  const plot = $("plot");
  const W = 800, H = 260, L = 56, R = 12, T = 12, B = 28;
  const pts = h.samples.filter((s) => typeof s[1] === "number");
  plot.replaceChildren();
  plot.setAttribute("data-samples", String(pts.length));
  plot.setAttribute("data-from", String(h.from));
  plot.setAttribute("data-to", String(h.to));
  plot.setAttribute("data-point", h.id);
  let lo = Math.min(...pts.map((p) => p[1])), hi = Math.max(...pts.map((p) => p[1]));
  if (!pts.length) { lo = 0; hi = 1; }
  if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
  const x = (t) => L + (W - L - R) * (t - h.from) / (h.to - h.from);
  const y = (v) => T + (H - T - B) * (1 - (v - lo) / (hi - lo));
  for (let i = 0; i <= 4; ++i) {
    const v = lo + (hi - lo) * i / 4;
    plot.append(svg("line", { class: "grid", x1: L, x2: W - R, y1: y(v), y2: y(v) }));
    const t = svg("text", { x: L - 6, y: y(v) + 4, "text-anchor": "end" });
    t.textContent = String(Number(v.toFixed(2)));
    plot.append(t);
  }
  for (let i = 0; i <= 4; ++i) {
    const when = h.from + (h.to - h.from) * i / 4;
    const t = svg("text", { x: x(when), y: H - 8, "text-anchor": i === 0 ? "start" : i === 4 ? "end" : "middle" });
    const d = new Date(when);
    t.textContent = state.plot.range === "hour" ? d.toLocaleTimeString() : d.toLocaleString();
    plot.append(t);
  }
  plot.append(svg("line", { class: "axis", x1: L, x2: L, y1: T, y2: H - B }));
  plot.append(svg("line", { class: "axis", x1: L, x2: W - R, y1: H - B, y2: H - B }));
  if (pts.length) plot.append(svg("polyline", { class: "line", points: pts.map((p) => x(p[0]).toFixed(1) + "," + y(p[1]).toFixed(1)).join(" ") }));
  for (const p of pts) plot.append(svg("circle", { class: "sample", cx: x(p[0]).toFixed(1), cy: y(p[1]).toFixed(1), r: pts.length > 300 ? 1 : 2 }));
  $("plot-info").textContent = pts.length + " samples, every " + (h.step / 1000) + " s";
}

async function refreshPlot(c) {
  const p = state.plot;
  $("plot-box").classList.toggle("hidden", !p);
  if (!p || Date.now() - state.plotAt < PLOT_REFRESH_MS) return;
  state.plotAt = Date.now();
  $("plot-title").textContent = p.path + " (last " + p.range + ")";
  document.querySelectorAll("[data-range]").forEach((b) => b.classList.toggle("active", b.getAttribute("data-range") === p.range));
  try {
    const h = await api("/api/controllers/" + encodeURIComponent(c) + "/points/" + p.id + "/history?range=" + p.range);
    if (state.plot === p) drawPlot(h);
  } catch (e) {
    $("plot").replaceChildren();
    $("plot").setAttribute("data-samples", "0");
    $("plot-info").textContent = e.message;
  }
}

// ---- the refresh loop ----------------------------------------------------------------------

async function section(path, render, box) {
  try { render(await api(path)); } catch (e) {
    if (e.status !== 401 && changed(box, { error: e.message })) $(box).replaceChildren(el("p", { class: "down" }, e.message));
  }
}

async function tick() {
  if (state.busy) return;
  state.busy = true;
  try {
    const site = await api("/api/controllers");
    renderControllers(site.controllers, site.time);
    const c = site.controllers.find((x) => x.network === state.selected);
    $("detail").classList.toggle("hidden", !c);
    if (c) {
      $("detail-title").textContent = (c.name || c.network) + (c.area ? " · " + c.area : "") + (c.up ? "" : " (disconnected)");
      const base = "/api/controllers/" + encodeURIComponent(c.network);
      if (c.up) {
        await Promise.all([
          section(base + "/apps", (d) => { renderApps(d); renderSchedules(d); }, "apps"),
          section(base + "/alarms", renderAlarms, "alarms"),
          section(base + "/points", renderPoints, "points"),
          refreshPlot(c.network)]);
      }
    }
    $("status").textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    $("status").textContent = e.message;
  } finally {
    state.busy = false;
  }
}

async function start() {
  try {
    const s = await api("/api/session");
    state.token = s.token;
    $("forget").classList.toggle("hidden", !s.bearer);
  } catch (e) {
    $("status").textContent = e.message;
    return;
  }
  tick();
  if (!state.timer) state.timer = setInterval(tick, REFRESH_MS);
}

start();
