// The plughost page: draws a plug-in's own panel from the server's model of
// its toolkit objects, sends every user action back as the toolkit action a
// user makes, and shows the preview and the gauge. Nothing here knows any
// plug-in: a new one shows up with no change to this file.
"use strict";

const $ = (id) => document.getElementById(id);

// The server's secret for this page, written into the page it served: every
// /api/ request carries it (a header where it can, else ?session=).
const session = document.querySelector('meta[name="plughost-session"]').content;
const withSession = (url) => url + (url.includes("?") ? "&" : "?") + "session=" + encodeURIComponent(session);

const page = {
  state: null,
  limits: { upload_bytes: 0 },
  rect: null,           // [left, top, right, bottom] in full-image pixels, or null
  gaugeSeq: 0,          // the last gauge state shown
  gaugeWaiting: null,   // a run's last state, waiting for the stream
  gaugeTimer: 0,
  controls: new Map(),  // gadget id -> { update(node) }
  work: [],             // requests waiting, sent one at a time
  running: false,
  previewWanted: false,
};

// ---------------------------------------------------------------------------
// Talking to the server

async function call(method, path, body, extra) {
  const init = { method, headers: { "X-Plughost-Session": session } };
  if (extra && extra.raw) {
    init.headers["Content-Type"] = "application/octet-stream";
    Object.assign(init.headers, extra.headers || {});
    init.body = body;
  } else if (method === "POST") {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body === undefined ? {} : body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (error) {
    throw new Error("the server does not answer (" + error.message + ")");
  }
  let data = null;
  try {
    data = await res.json();
  } catch (error) {
    data = null;
  }
  if (!res.ok) throw new Error((data && data.error) || res.status + " " + res.statusText);
  return data;
}

function setBusy(busy) {
  document.body.dataset.busy = busy ? "1" : "0";
}

// One request at a time, in the order the user acted. Moves of one gadget
// that have not been sent yet are one move: only the newest value goes.
function enqueueAction(gadget, value, confirm) {
  const last = page.work[page.work.length - 1];
  if (last && last.gadget === gadget && !last.confirm) {
    last.value = value;
    last.confirm = confirm;
  } else {
    page.work.push({ gadget, value, confirm });
  }
  pump();
}

function enqueue(task) {
  page.work.push({ task });
  pump();
}

function wantPreview() {
  if (!page.state || !page.state.plugin) return;
  page.previewWanted = true;
  pump();
}

function pendingFor(gadget) {
  return page.work.some((item) => item.gadget === gadget);
}

async function pump() {
  if (page.running) return;
  page.running = true;
  setBusy(true);
  try {
    while (page.work.length > 0 || page.previewWanted) {
      if (page.work.length > 0) {
        const item = page.work.shift();
        try {
          if (item.task) {
            await item.task();
          } else {
            await sendAction(item);
          }
        } catch (error) {
          showMessage(error.message, true);
          if (item.gadget) await refreshPanel();
        }
        continue;
      }
      page.previewWanted = false;
      try {
        applyState(await call("POST", "/api/preview", hostSettings()));
      } catch (error) {
        showMessage(error.message, true);
      }
    }
  } finally {
    page.running = false;
    setBusy(false);
  }
}

async function sendAction(item) {
  const data = await call("POST", "/api/action", { gadget: item.gadget, value: item.value, confirm: item.confirm });
  applyState(data);
  if (data.notified) page.previewWanted = true;
}

async function refreshPanel() {
  try {
    applyState(await call("GET", "/api/state"));
  } catch (error) {
    showMessage(error.message, true);
  }
}

function hostSettings() {
  const plugin = page.state && page.state.plugin;
  const settings = { rect: page.rect, args: null, flag: null };
  if (plugin && plugin.process === "args" && $("args-on").checked) settings.args = $("args").value;
  if (plugin && plugin.process === "flag") {
    const flag = Number($("flag").value);
    if (Number.isInteger(flag) && flag !== 1) settings.flag = flag;
  }
  return settings;
}

// ---------------------------------------------------------------------------
// Messages, the gauge, debug output

function showMessage(text, isError) {
  const box = $("message");
  box.textContent = text;
  box.className = isError ? "error" : "";
  box.hidden = !text;
}

// A run's answer carries the gauge's last state. The states before it come
// over the event stream, which may lag behind the answer: the last state
// waits for them (a while at most), so the gauge goes through every state in
// order and ends on the last.
function settleGauge(gauge) {
  if (!gauge || gauge.seq <= page.gaugeSeq) return;
  clearTimeout(page.gaugeTimer);
  page.gaugeWaiting = gauge;
  page.gaugeTimer = setTimeout(() => showGauge(page.gaugeWaiting), 1000);
}

function showGauge(gauge) {
  if (page.gaugeWaiting && gauge && gauge.seq >= page.gaugeWaiting.seq) {
    clearTimeout(page.gaugeTimer);
    page.gaugeWaiting = null;
  }
  if (!gauge || gauge.seq <= page.gaugeSeq) return;
  page.gaugeSeq = gauge.seq;
  const shown = Math.max(0, Math.min(100, gauge.current));
  $("gauge-bar").style.width = shown + "%";
  $("gauge-text").textContent = gauge.text ? gauge.text + (gauge.current ? " " + gauge.current + "%" : "") : "";
  const box = $("gauge");
  box.dataset.current = String(gauge.current);
  box.dataset.text = gauge.text;
  box.dataset.running = gauge.running ? "1" : "0";
  box.setAttribute("aria-valuenow", String(shown));
}

function showDebug(text) {
  if (!text) return;
  const box = $("debug");
  const lines = (box.textContent + text).split("\n");
  box.textContent = lines.slice(-200).join("\n");
}

function listenToGauge() {
  const events = new EventSource(withSession("/api/events"));
  events.addEventListener("gauge", (event) => showGauge(JSON.parse(event.data)));
}

// ---------------------------------------------------------------------------
// The panel, drawn from the model

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// How a request names a gadget: its slot, else its name.
function gadgetId(node) {
  if (node.slot !== null && node.slot !== undefined) return "slot:" + node.slot;
  return node.name;
}

function colourOf(rgb) {
  return "rgb(" + rgb.map((c) => Math.floor(c / 16777216)).join(",") + ")";
}

function register(node, wrapper, update) {
  const id = gadgetId(node);
  wrapper.dataset.gadget = node.name || id;
  wrapper.dataset.kind = node.kind;
  if (node.slot !== null) wrapper.dataset.slot = String(node.slot);
  page.controls.set(id, { update: (fresh) => { if (!pendingFor(id)) update(fresh); } });
  return id;
}

let radioGroups = 0;

const builders = {
  group(node) {
    if (node.children.length === 0 && !node.title) return element("div", "space");
    let box;
    let body;
    if (node.title) {
      box = element("fieldset", "group");
      box.append(element("legend", null, node.title));
      body = element("div");
      box.append(body);
    } else {
      box = body = element("div", "group");
    }
    if (node.columns > 0) {
      body.classList.add("grid");
      body.style.gridTemplateColumns = "repeat(" + node.columns + ", auto)";
    } else {
      body.classList.add(node.horizontal ? "row" : "column");
    }
    for (const child of node.children) body.append(build(child));
    return box;
  },

  text(node) {
    const span = element("span", "text", node.text);
    if (node.align) span.classList.add("align-" + node.align);
    return span;
  },

  slider(node) {
    const box = element("div", "slider");
    const range = element("input");
    range.type = "range";
    const number = element("input");
    number.type = "number";
    for (const input of [range, number]) {
      input.min = node.min;
      input.max = node.max;
      input.step = 1;
      input.value = node.value;
    }
    range.setAttribute("aria-label", node.name || "slider");
    number.setAttribute("aria-label", (node.name || "slider") + " value");
    // A number being typed stays as typed until it is confirmed.
    const id = register(node, box, (fresh) => {
      range.value = fresh.value;
      if (document.activeElement !== number) number.value = fresh.value;
    });
    range.addEventListener("input", () => {
      number.value = range.value;
      enqueueAction(id, range.value, true);
    });
    number.addEventListener("change", () => {
      const value = Number(number.value);
      if (!Number.isInteger(value) || value < node.min || value > node.max) {
        showMessage((node.name || "slider") + ": " + number.value + " is outside " + node.min + ".." + node.max, true);
        number.value = range.value;
        return;
      }
      range.value = number.value;
      enqueueAction(id, number.value, true);
    });
    box.append(range, number);
    return box;
  },

  radio(node) {
    const box = element("fieldset", "radio");
    if (node.title) box.append(element("legend", null, node.title));
    const group = "radio" + ++radioGroups;
    const inputs = node.entries.map((entry, index) => {
      const label = element("label");
      const input = element("input");
      input.type = "radio";
      input.name = group;
      input.value = String(index);
      input.checked = index === node.active;
      label.append(input, " " + entry);
      box.append(label);
      return input;
    });
    box.setAttribute("aria-label", node.name || "radio");
    const id = register(node, box, (fresh) => inputs.forEach((input, index) => (input.checked = index === fresh.active)));
    inputs.forEach((input) => input.addEventListener("change", () => input.checked && enqueueAction(id, input.value, true)));
    return box;
  },

  cycle(node) {
    const select = element("select");
    node.entries.forEach((entry, index) => {
      const option = element("option", null, entry);
      option.value = String(index);
      select.append(option);
    });
    select.value = String(node.active);
    select.setAttribute("aria-label", node.name || "cycle");
    const id = register(node, select, (fresh) => (select.value = String(fresh.active)));
    select.addEventListener("change", () => enqueueAction(id, select.value, true));
    return select;
  },

  checkmark(node) {
    const input = element("input");
    input.type = "checkbox";
    input.checked = node.selected;
    input.setAttribute("aria-label", node.name || "check mark");
    const id = register(node, input, (fresh) => (input.checked = fresh.selected));
    input.addEventListener("change", () => enqueueAction(id, input.checked ? "on" : "off", true));
    return input;
  },

  // Only the characters the field accepts can be typed; Return confirms.
  string(node) {
    const input = element("input");
    input.type = "text";
    input.value = node.contents;
    input.spellcheck = false;
    input.setAttribute("aria-label", node.name || "text");
    const id = register(node, input, (fresh) => {
      if (document.activeElement !== input) input.value = fresh.contents;
    });
    const accepted = (text) => !node.accept || [...text].every((c) => node.accept.includes(c));
    input.addEventListener("beforeinput", (event) => {
      const text = event.data ?? (event.dataTransfer ? event.dataTransfer.getData("text/plain") : null);
      if (text && !accepted(text)) {
        event.preventDefault();
        showMessage((node.name || "The field") + " takes only " + node.accept, true);
      }
    });
    input.addEventListener("input", () => enqueueAction(id, input.value, false));
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") enqueueAction(id, input.value, true);
    });
    return input;
  },

  colorfield(node) {
    const swatch = element("span", "swatch");
    swatch.style.background = colourOf(node.rgb);
    swatch.title = node.colour;
    swatch.dataset.colour = node.colour;
    return swatch;
  },

  spacer() {
    return element("div", "space");
  },

  image() {
    return element("span", "image");
  },
};
builders.label = builders.text;

function build(node) {
  const builder = builders[node.kind];
  return builder ? builder(node) : element("span");
}

function renderPanel(plugin) {
  page.controls.clear();
  const panel = $("panel");
  panel.replaceChildren();
  if (plugin) panel.append(build(plugin.panel));
}

function updatePanel(node) {
  if (node.slot !== null || node.name) {
    const control = page.controls.get(gadgetId(node));
    if (control) control.update(node);
  }
  for (const child of node.children || []) updatePanel(child);
}

// ---------------------------------------------------------------------------
// The state: plug-in, image, pictures

function applyState(state, rebuild) {
  const before = page.state;
  page.state = state;
  if (state.limits) page.limits = state.limits;
  const plugin = state.plugin;
  const samePlugin = before && before.plugin && plugin && before.plugin.file === plugin.file;
  if (rebuild || !samePlugin) {
    renderPanel(plugin);
  } else {
    updatePanel(plugin.panel);
  }
  $("plugin-title").textContent = plugin ? plugin.name : "Choose a plug-in";
  $("plugin-id").textContent = plugin ? plugin.id : "";
  $("args-row").hidden = !plugin || plugin.process !== "args";
  $("flag-row").hidden = !plugin || plugin.process !== "flag";
  for (const id of ["apply", "reset", "copy-command"]) $(id).disabled = !plugin;
  $("download").classList.toggle("disabled", !state.result);
  for (const button of document.querySelectorAll("#plugin-list button")) {
    button.setAttribute("aria-current", String(!!plugin && button.dataset.file === plugin.file));
  }

  const image = state.image;
  if (image) {
    const scaled = image.preview.width !== image.width;
    $("image-info").textContent = image.name + ", " + image.width + " × " + image.height +
      (scaled ? " (preview " + image.preview.width + " × " + image.preview.height + ")" : "");
    showPicture($("before"), "before", image.revision);
  }
  const after = state.after;
  if (after) {
    $("after-info").textContent = (after.full ? "full image, " : "preview, ") + after.width + " × " + after.height;
    $("after").hidden = false;
    showPicture($("after"), "after", after.revision);
  } else {
    $("after-info").textContent = "";
    $("after").hidden = true;
    $("after").removeAttribute("src");
    delete $("after").dataset.revision;
  }
  showRect();
  settleGauge(state.gauge);
  showDebug(state.debug);
}

function showPicture(img, which, revision) {
  if (img.dataset.revision === String(revision)) return;
  img.dataset.revision = String(revision);
  img.onload = () => (img.dataset.loaded = String(revision));
  img.src = withSession("/api/picture/" + which + ".png?r=" + revision);
}

async function loadPlugins() {
  const list = $("plugin-list");
  const data = await call("GET", "/api/plugins");
  list.replaceChildren();
  for (const plugin of data.plugins) {
    const item = element("li");
    const button = element("button");
    button.type = "button";
    button.dataset.file = plugin.file;
    button.append(element("strong", null, plugin.name.replace(/\.plugin$/, "")));
    if (plugin.error) {
      item.classList.add("broken");
      button.append(element("span", "id", plugin.error));
    } else {
      button.append(element("span", "version", plugin.version + "." + plugin.revision));
      button.append(element("span", "id", plugin.id));
    }
    button.addEventListener("click", () => openPlugin(plugin.file));
    item.append(button);
    list.append(item);
  }
  if (page.state) applyState(page.state);
}

function openPlugin(file) {
  enqueue(async () => {
    const data = await call("POST", "/api/open", { plugin: file });
    showMessage("");
    $("command").hidden = true;
    applyState(data, true);
    wantPreview();
  });
}

// ---------------------------------------------------------------------------
// The rectangle

function showRect() {
  const image = page.state && page.state.image;
  const rect = page.rect;
  $("rect-text").textContent = rect ? "rectangle " + rect.join(",") : "whole image";
  $("clear-rect").hidden = !rect;
  const after = page.state && page.state.after;
  for (const [id, show] of [["before-rect", true], ["after-rect", after && image && after.width === image.width &&
                                                                      after.height === image.height]]) {
    const box = $(id);
    box.hidden = !rect || !image || !show;
    if (box.hidden) continue;
    box.style.left = (100 * rect[0] / image.width) + "%";
    box.style.top = (100 * rect[1] / image.height) + "%";
    box.style.width = (100 * (rect[2] - rect[0]) / image.width) + "%";
    box.style.height = (100 * (rect[3] - rect[1]) / image.height) + "%";
  }
}

function setupRectDrag() {
  const frame = $("before-frame");
  let start = null;
  const pixelAt = (event) => {
    const image = page.state.image;
    const box = $("before").getBoundingClientRect();
    const x = Math.floor((event.clientX - box.left) / box.width * image.width);
    const y = Math.floor((event.clientY - box.top) / box.height * image.height);
    return [Math.max(0, Math.min(image.width - 1, x)), Math.max(0, Math.min(image.height - 1, y))];
  };
  const rectFrom = (a, b) => [Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.max(a[0], b[0]) + 1,
                              Math.max(a[1], b[1]) + 1];
  frame.addEventListener("pointerdown", (event) => {
    if (!page.state || !page.state.image || event.button !== 0) return;
    event.preventDefault();
    frame.setPointerCapture(event.pointerId);
    start = { pixel: pixelAt(event), x: event.clientX, y: event.clientY, previous: page.rect };
  });
  frame.addEventListener("pointermove", (event) => {
    if (!start) return;
    page.rect = rectFrom(start.pixel, pixelAt(event));
    showRect();
  });
  frame.addEventListener("pointerup", (event) => {
    if (!start) return;
    const moved = Math.abs(event.clientX - start.x) + Math.abs(event.clientY - start.y) >= 3;
    page.rect = moved ? rectFrom(start.pixel, pixelAt(event)) : start.previous;
    start = null;
    showRect();
    if (moved) wantPreview();
  });
  $("clear-rect").addEventListener("click", () => {
    page.rect = null;
    showRect();
    wantPreview();
  });
}

// ---------------------------------------------------------------------------
// Buttons and uploads

function setupButtons() {
  $("apply").addEventListener("click", () => enqueue(async () => {
    page.previewWanted = false;
    applyState(await call("POST", "/api/apply", hostSettings()));
  }));
  $("reset").addEventListener("click", () => enqueue(async () => {
    const data = await call("POST", "/api/reset");
    $("command").hidden = true;
    applyState(data, true);
    wantPreview();
  }));
  $("copy-command").addEventListener("click", () => enqueue(async () => {
    const data = await call("POST", "/api/command", hostSettings());
    const box = $("command");
    box.textContent = data.command;
    box.hidden = false;
    try {
      await navigator.clipboard.writeText(data.command);
      showMessage("The command is on the clipboard.");
    } catch (error) {
      showMessage("");
    }
  }));
  $("download").addEventListener("click", (event) => {
    if (!page.state || !page.state.result) {
      event.preventDefault();
      showMessage("Press Apply first: the download is the full-size result.", true);
    }
  });
  $("args-on").addEventListener("change", wantPreview);
  $("args").addEventListener("change", () => $("args-on").checked && wantPreview());
  $("flag").addEventListener("change", wantPreview);

  $("upload").addEventListener("change", () => {
    const file = $("upload").files[0];
    $("upload").value = "";
    if (!file) return;
    const limit = page.limits.upload_bytes;
    if (limit && file.size > limit) {
      showMessage(file.name + " is larger than the upload limit of " + Math.round(limit / 1048576) + " MiB", true);
      return;
    }
    enqueue(async () => {
      const data = await call("POST", "/api/image", file, {
        raw: true,
        headers: { "X-File-Name": encodeURIComponent(file.name) },
      });
      page.rect = null;
      showMessage("");
      applyState(data);
      wantPreview();
    });
  });
}

async function start() {
  $("download").href = withSession("/api/picture/result.png");
  setupButtons();
  setupRectDrag();
  listenToGauge();
  try {
    const state = await call("GET", "/api/state");
    applyState(state, true);
    const limit = page.limits.upload_bytes;
    if (limit) $("upload-limit").textContent = "(up to " + Math.round(limit / 1048576) + " MiB)";
    await loadPlugins();
  } catch (error) {
    showMessage(error.message, true);
  }
}

start();
