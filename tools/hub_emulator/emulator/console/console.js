// The hub emulator's console: polls the emulator's JSON API (emulator/console.py).
// Everything a device sent is shown through textContent, never as HTML.
"use strict";

const POLL_MS = 1000;
const BLOBS_EVERY = 3;            // polls
const MAX_ROWS = 300;             // telemetry rows kept on the page
const METHOD_STATUS = {           // as the command line explains them
  400: "the device refused the method's arguments",
  404: "the device does not know this method, or it is not connected",
  504: "the device did not answer in time",
};

const state = {
  devices: [],
  selected: null,
  twinText: { desired: null, reported: null },
  telemetryNext: null,            // byte offset of telemetry.jsonl seen so far
  telemetryScope: null,
  blobsText: null,
  polls: 0,
};

const $ = (id) => document.getElementById(id);

function el(tag, options, children) {
  const node = document.createElement(tag);
  const o = options || {};
  if (o.cls) node.className = o.cls;
  if (o.text !== undefined) node.textContent = o.text;
  if (o.title) node.title = o.title;
  for (const child of children || []) node.appendChild(child);
  return node;
}

async function api(path, body) {
  const options = body === undefined ? {} : {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  };
  const response = await fetch(path, options);
  let answer = null;
  try {
    answer = await response.json();
  } catch (e) {
    // no JSON body: the status says it
  }
  if (!response.ok) {
    throw new Error((answer && answer.error) || response.status + " " + response.statusText);
  }
  return answer;
}

// --- formatting ---

function clock(seconds) {
  const d = new Date(seconds * 1000);
  return d.toLocaleTimeString([], { hour12: false });
}

function shortId(id) {
  return id.length > 22 ? id.slice(0, 10) + "…" + id.slice(-8) : id;
}

function size(bytes) {
  if (bytes < 1024) return bytes + " B";
  const units = ["KiB", "MiB", "GiB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return value.toFixed(value < 10 ? 1 : 0) + " " + units[unit];
}

// pretty-printed JSON as coloured spans
function jsonNodes(value, indent, out) {
  const pad = "  ".repeat(indent);
  const text = (t, cls) => out.push(cls ? el("span", { cls: cls, text: t }) : document.createTextNode(t));
  if (Array.isArray(value)) {
    if (!value.length) return text("[]");
    text("[\n");
    value.forEach((item, i) => {
      text(pad + "  ");
      jsonNodes(item, indent + 1, out);
      text(i < value.length - 1 ? ",\n" : "\n");
    });
    text(pad + "]");
  } else if (value !== null && typeof value === "object") {
    const keys = Object.keys(value);
    if (!keys.length) return text("{}");
    text("{\n");
    keys.forEach((key, i) => {
      text(pad + "  ");
      text(JSON.stringify(key), "k");
      text(": ");
      jsonNodes(value[key], indent + 1, out);
      text(i < keys.length - 1 ? ",\n" : "\n");
    });
    text(pad + "}");
  } else if (typeof value === "string") {
    text(JSON.stringify(value), "s");
  } else if (typeof value === "number") {
    text(String(value), "n");
  } else {
    text(String(value), "b");
  }
}

function showJson(pre, value) {
  const nodes = [];
  jsonNodes(value, 0, nodes);
  pre.replaceChildren(...nodes);
}

function flash(node) {
  node.classList.add("flash");
  setTimeout(() => node.classList.remove("flash"), 50);
}

function connectionText(device) {
  const last = device.lastConnection;
  if (device.connected) return last ? "connected since " + clock(last.time) : "connected";
  if (last && !last.accepted) return "refused " + clock(last.time);
  return last ? "offline, last connected " + clock(last.time) : "never connected";
}

// --- the devices ---

function selectDevice(id) {
  if (state.selected === id) return;
  state.selected = id;
  state.twinText = { desired: null, reported: null };
  state.blobsText = null;
  history.replaceState(null, "", "#device=" + encodeURIComponent(id));
  $("method-result").hidden = true;
  $("desired-result").hidden = true;
  renderDevices();
  refresh();
}

function renderDevices() {
  const list = $("devices");
  list.replaceChildren(...state.devices.map((d) => {
    const refused = !d.connected && d.lastConnection && !d.lastConnection.accepted;
    const item = el("li", { cls: d.id === state.selected ? "selected" : "", title: d.id }, [
      el("span", { cls: "dot" + (d.connected ? " on" : refused ? " refused" : "") }),
      el("span", { cls: "name", text: shortId(d.id) }),
      el("span", { cls: "sub", text: connectionText(d) }),
    ]);
    item.dataset.id = d.id;
    item.dataset.connected = d.connected;
    item.addEventListener("click", () => selectDevice(d.id));
    return item;
  }));
  $("no-devices").hidden = state.devices.length > 0;
  $("main").hidden = !state.selected;

  const device = state.devices.find((d) => d.id === state.selected);
  if (!device) return;
  $("device-id").textContent = device.id;
  const badge = $("device-state");
  badge.textContent = device.connected ? "connected" : "offline";
  badge.className = "badge " + (device.connected ? "ok" : "");
  const last = device.lastConnection;
  $("device-last").textContent = last && !last.accepted
    ? "last connection refused at " + clock(last.time) + ": " + last.problem
    : connectionText(device);
}

async function pollDevices() {
  const answer = await api("/api/devices");
  state.devices = answer.devices;
  const ids = state.devices.map((d) => d.id);
  if (!ids.includes(state.selected)) {
    const wanted = decodeURIComponent((location.hash.match(/^#device=(.*)$/) || [])[1] || "");
    state.selected = ids.includes(wanted) ? wanted : ids[0] || null;
  }
  renderDevices();
}

// --- the twin ---

async function pollTwin() {
  const device = state.selected;
  const twin = await api("/api/devices/" + encodeURIComponent(device) + "/twin");
  if (device !== state.selected) return;
  for (const side of ["desired", "reported"]) {
    const text = JSON.stringify(twin[side]);
    if (text === state.twinText[side]) continue;
    const properties = Object.assign({}, twin[side]);
    const version = properties.$version;
    delete properties.$version;
    $(side + "-version").textContent = version === undefined ? "" : "version " + version;
    showJson($("twin-" + side), properties);
    if (state.twinText[side] !== null) flash($("twin-" + side));
    state.twinText[side] = text;
  }
}

// --- telemetry ---

function telemetryRow(record, fresh) {
  const payload = record.payload;
  const kind = payload && typeof payload === "object" && !Array.isArray(payload) &&
    typeof payload.type === "string" ? payload.type : "";
  const shown = kind && "value" in payload && Object.keys(payload).length === 2
    ? payload.value : payload;
  const message = typeof shown === "string" ? shown : JSON.stringify(shown);
  const properties = record.properties && Object.keys(record.properties).length
    ? "  " + new URLSearchParams(record.properties).toString() : "";
  const row = el("tr", { cls: fresh ? "new" : "" }, [
    el("td", { text: clock(record.time) }),
    el("td", { cls: "who", text: shortId(record.deviceId || ""), title: record.deviceId }),
    el("td", { text: kind }),
    el("td", { cls: "message", text: message + properties }),
  ]);
  if (fresh) setTimeout(() => row.classList.remove("new"), 50);
  row.addEventListener("click", () => row.classList.toggle("open"));
  return row;
}

async function pollTelemetry() {
  const all = $("telemetry-all").checked;
  const scope = all ? "*" : state.selected;
  const body = $("telemetry");
  if (scope !== state.telemetryScope) {
    state.telemetryScope = scope;
    state.telemetryNext = null;
    body.replaceChildren();
  }
  for (let round = 0; round < 10; round++) {
    const query = new URLSearchParams();
    if (state.telemetryNext !== null) query.set("since", state.telemetryNext);
    if (!all) query.set("device", scope);
    const answer = await api("/api/telemetry?" + query.toString());
    if (scope !== state.telemetryScope) return;
    const fresh = state.telemetryNext !== null;
    state.telemetryNext = answer.next;
    for (const record of answer.records) body.prepend(telemetryRow(record, fresh));
    while (body.rows.length > MAX_ROWS) body.deleteRow(-1);
    if (!answer.more) break;
  }
  $("telemetry-empty").hidden = body.rows.length > 0;
}

// --- blobs ---

async function pollBlobs() {
  const all = $("blobs-all").checked;
  const answer = await api("/api/blobs" + (all ? "" : "?device=" + encodeURIComponent(state.selected)));
  const text = JSON.stringify([all, answer.blobs]);
  if (text === state.blobsText) return;
  state.blobsText = text;
  const blobs = answer.blobs.sort((a, b) => b.time - a.time);
  $("blobs").replaceChildren(...blobs.map((b) => el("tr", {}, [
    el("td", { text: clock(b.time) }),
    el("td", { cls: "who", text: shortId(b.device), title: b.device }),
    el("td", { text: b.name, title: b.name }),
    el("td", { cls: "size", text: size(b.size), title: b.size + " bytes" }),
  ])));
  $("blobs-empty").hidden = blobs.length > 0;
}

// --- polling ---

let timer = null;
let polling = false;
let again = false;

// one poll at a time; a refresh asked for meanwhile follows it at once
async function refresh() {
  if (polling) {
    again = true;
    return;
  }
  polling = true;
  clearTimeout(timer);
  const live = $("live");
  do {
    again = false;
    try {
      await pollDevices();
      if (state.selected) {
        await pollTwin();
        await pollTelemetry();
        if (state.polls % BLOBS_EVERY === 0 || state.blobsText === null) await pollBlobs();
      }
      state.polls++;
      live.className = "live up";
      live.textContent = "live · " + new Date().toLocaleTimeString([], { hour12: false });
    } catch (e) {
      live.className = "live down";
      live.textContent = (e instanceof TypeError ? "emulator not reachable: " : "error: ") +
        e.message;
    }
  } while (again);
  polling = false;
  timer = setTimeout(refresh, POLL_MS);
}

// --- the forms ---

function parseJson(text, what) {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error(what + " is not JSON: " + e.message);
  }
}

async function invoke(event) {
  event.preventDefault();
  const button = $("method-invoke");
  const result = $("method-result");
  const status = $("method-status");
  const meaning = $("method-meaning");
  const answerPre = $("method-answer");
  result.hidden = false;
  answerPre.hidden = true;
  status.className = "badge";
  button.disabled = true;
  try {
    const payload = parseJson($("method-payload").value, "the payload");
    const name = $("method-name").value.trim();
    status.textContent = "waiting";
    meaning.textContent = "for the answer to '" + name + "'…";
    const answer = await api("/api/devices/" + encodeURIComponent(state.selected) + "/invoke", {
      method: name, payload: payload, timeout: Number($("method-timeout").value) || 30,
    });
    status.textContent = String(answer.status);
    status.className = "badge " + (answer.status < 300 ? "ok" : "bad");
    meaning.textContent = METHOD_STATUS[answer.status] ||
      (answer.status < 300 ? "'" + name + "' answered" : "");
    showJson(answerPre, answer.payload);
    answerPre.hidden = false;
  } catch (e) {
    status.textContent = "error";
    status.className = "badge bad";
    meaning.textContent = e.message;
  } finally {
    button.disabled = false;
  }
}

async function sendDesired(event) {
  event.preventDefault();
  const button = $("desired-send");
  const result = $("desired-result");
  result.hidden = false;
  result.className = "result muted";
  button.disabled = true;
  try {
    const properties = parseJson($("desired-properties").value, "the patch");
    if (properties === null || typeof properties !== "object" || Array.isArray(properties)) {
      throw new Error("the patch must be a JSON object");
    }
    const replace = $("desired-replace").checked;
    const sent = await api("/api/devices/" + encodeURIComponent(state.selected) + "/desired", {
      properties: properties, replace: replace,
    });
    result.textContent = (replace ? "replaced" : "patched") + " the desired properties: version " +
      sent.$version;
    refresh();
  } catch (e) {
    result.className = "result error";
    result.textContent = e.message;
  } finally {
    button.disabled = false;
  }
}

function loadDesired() {
  const desired = Object.assign({}, JSON.parse(state.twinText.desired || "{}"));
  delete desired.$version;
  $("desired-properties").value = JSON.stringify(desired, null, 2);
  $("desired-replace").checked = true;
}

async function start() {
  $("method-form").addEventListener("submit", invoke);
  $("desired-form").addEventListener("submit", sendDesired);
  $("desired-load").addEventListener("click", loadDesired);
  $("telemetry-all").addEventListener("change", refresh);
  $("blobs-all").addEventListener("change", () => { state.blobsText = null; refresh(); });
  try {
    const e = await api("/api/emulator");
    $("hub").textContent = e.hubHost + " · hub " + e.address + ":" + e.hubPort +
      " · provisioning " + e.dpsAddress + ":" + e.dpsPort;
  } catch (e) {
    // the first poll says what is wrong
  }
  refresh();
}

start();
