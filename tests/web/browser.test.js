// plughost serve in a real browser: Playwright driving Debian's chromium
// (never a browser download), against the real server on 127.0.0.1 with the
// real plug-ins. Run by ctest, or `npm test` here with the variables below.
//
//   PLUGHOST_EXE         the plughost executable
//   PLUGHOST_PLUGIN_DIR  where the plug-ins are
//   PLUGHOST_SOURCE_DIR  the source tree (the photograph, docs/)
//   PLUGHOST_TEST_OUTPUT where the screenshot goes; PLUGHOST_UPDATE_SCREENSHOT=1
//                        writes docs/serve.png instead
//   PLUGHOST_CHROMIUM    the browser, when it is not `chromium` on the PATH
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (error) {
  throw new Error("playwright-core is missing: run `npm ci` in tests/web");
}

const exe = required("PLUGHOST_EXE");
const pluginDir = required("PLUGHOST_PLUGIN_DIR");
const sourceDir = required("PLUGHOST_SOURCE_DIR");
const photo = path.join(sourceDir, "photo", "chelsea.png"); // 451 x 300
const uploadLimitMiB = 4;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + " is not set (ctest sets it; see the top of this file)");
  return value;
}

function findChromium() {
  if (process.env.PLUGHOST_CHROMIUM) return process.env.PLUGHOST_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error("chromium not found: install Debian's chromium (apt-get install chromium) or set PLUGHOST_CHROMIUM");
}

let server;
let address;
let browser;

before(async () => {
  server = spawn(exe, ["serve", "--port", "0", "--plugin-dir", pluginDir, "--datestamp", "17000:600:1234",
                       "--max-upload", String(uploadLimitMiB)], { stdio: ["ignore", "pipe", "inherit"] });
  address = await new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const found = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (found) resolve(found[0]);
    });
    server.on("exit", (code) => reject(new Error("plughost serve ended with " + code + ": " + out)));
  });
  const args = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-first-run"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill("SIGINT");
});

// ---------------------------------------------------------------------------
// Helpers

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  page.on("pageerror", (error) => assert.fail("the page failed: " + error.message));
  await page.goto(address);
  await page.locator("#plugin-list button").first().waitFor();
  return page;
}

// Nothing waiting to be sent, and the pictures shown are the latest.
async function idle(page) {
  await page.waitForFunction(() => {
    const loaded = (img) => !img.dataset.revision || img.dataset.loaded === img.dataset.revision;
    return document.body.dataset.busy === "0" && loaded(document.getElementById("after")) &&
      loaded(document.getElementById("before"));
  });
}

async function openPlugin(page, name) {
  await page.locator(`#plugin-list button[data-file="${name}.plugin"]`).click();
  await page.locator("#plugin-title", { hasText: name + ".plugin" }).waitFor();
  await idle(page);
}

const gadget = (page, name) => page.locator(`[data-gadget="${name}"]`);
const afterRevision = async (page) => Number(await page.locator("#after").getAttribute("data-revision"));

// The panel's values as a user sees them, by gadget name.
async function values(page) {
  return page.evaluate(() => {
    const out = {};
    for (const box of document.querySelectorAll("[data-gadget]")) {
      const kind = box.dataset.kind;
      if (kind === "slider") {
        const range = box.querySelector("input[type=range]");
        out[box.dataset.gadget] = [Number(range.min), Number(range.max), Number(range.value)];
      } else if (kind === "radio") {
        const labels = [...box.querySelectorAll("label")].map((label) => label.textContent.trim());
        out[box.dataset.gadget] = [labels, labels[Number(box.querySelector("input:checked").value)]];
      } else if (kind === "cycle") {
        out[box.dataset.gadget] = [[...box.options].map((option) => option.text), box.selectedOptions[0].text];
      } else if (kind === "checkmark") {
        out[box.dataset.gadget] = box.checked;
      } else if (kind === "string") {
        out[box.dataset.gadget] = box.value;
      }
    }
    return out;
  });
}

// How many colour bytes of the after picture differ from the before picture,
// inverted inside `rect` when `invert` is set; read back through a canvas.
async function mismatches(page, rect, invert) {
  return page.evaluate(([rect, invert]) => {
    const read = (img) => {
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      return context.getImageData(0, 0, canvas.width, canvas.height);
    };
    const was = read(document.getElementById("before"));
    const now = read(document.getElementById("after"));
    if (was.width !== now.width || was.height !== now.height) return -1;
    let wrong = 0;
    for (let y = 0; y < was.height; ++y) {
      for (let x = 0; x < was.width; ++x) {
        const inside = invert && x >= rect[0] && x < rect[2] && y >= rect[1] && y < rect[3];
        const at = (y * was.width + x) * 4;
        for (let c = 0; c < 3; ++c) {
          if (now.data[at + c] !== (inside ? 255 - was.data[at + c] : was.data[at + c])) ++wrong;
        }
      }
    }
    return wrong;
  }, [rect, invert]);
}

// Every state the gauge shows from now on: [running, text, value].
async function watchGauge(page) {
  await page.evaluate(() => {
    if (window.gaugeWatch) window.gaugeWatch.disconnect();
    window.gaugeSeen = [];
    const box = document.getElementById("gauge");
    window.gaugeWatch = new MutationObserver(() =>
      window.gaugeSeen.push([box.dataset.running, box.dataset.text, box.dataset.current]));
    window.gaugeWatch.observe(box, { attributeFilter: ["data-running", "data-text", "data-current"] });
  });
}

// The values a progress reporter over n units with threshold t reports: the
// step 100 / n rounded to single precision, single-precision sums.
function reports(n, threshold) {
  const step = Math.fround(100 / n);
  let acc = 0;
  let total = 0;
  const out = [];
  for (let unit = 0; unit < n; ++unit) {
    acc = Math.fround(acc + step);
    if (acc >= threshold) {
      total = Math.fround(total + acc);
      out.push(Math.trunc(total));
      acc = 0;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Panels

test("every plug-in's panel is drawn from its own toolkit objects", async () => {
  const page = await newPage();
  const files = await page.locator("#plugin-list button").evaluateAll((buttons) => buttons.map((b) => b.dataset.file));
  assert.ok(files.length >= 1);
  for (const file of files) {
    await openPlugin(page, file.replace(/\.plugin$/, ""));
    assert.equal(await page.locator("#message.error").count(), 0, file);
    assert.ok(await page.locator("#panel > *").count() > 0, file + " has a panel");
  }
  await page.context().close();
});

test("each kind of gadget shows its initial value", async () => {
  const slider = (min, max, value) => [min, max, value];
  const cells = (n) => Object.fromEntries([...Array(n * n).keys()].map((i) => [`Kernel${n}[${i}]`, "0"]));
  const panels = [
    { plugin: "ripple", values: {
        Orientation: [["Horizontal", "Verical"], "Horizontal"],
        "Wave Type": [["Sawtooth", "Sine"], "Sawtooth"],
        Edges: [["Wrap", "Smear", "Blank"], "Wrap"],
        Period: slider(1, 200, 1), Amplitude: slider(1, 200, 1), Phase: slider(1, 360, 1), Realtime: true } },
    { plugin: "kernel3", values: { ...cells(3), Factor: "1.0", Bias: "0.0" }, columns: 3, title: "Kernel3" },
    { plugin: "permute", values: {
        "Red to": [["Red", "Green", "Blue"], "Red"], "Green to": [["Red", "Green", "Blue"], "Green"],
        "Blue to": [["Red", "Green", "Blue"], "Blue"],
        "Red to Inverse": false, "Green to Inverse": false, "Blue to Inverse": false }, columns: 4,
      aligned: [["Red to", "right"], ["Inverse", "left"]] },
    { plugin: "tint", values: { Red: slider(-100, 100, 0), Green: slider(-100, 100, 0), Blue: slider(-100, 100, 0) },
      columns: 2, title: "Color Correction", colours: ["rgb(255, 0, 0)", "rgb(0, 255, 0)", "rgb(0, 0, 255)"] },
    { plugin: "negative", values: {}, texts: ["No options"] },
  ];
  const page = await newPage();
  for (const panel of panels) {
    await openPlugin(page, panel.plugin);
    assert.deepEqual(await values(page), panel.values, panel.plugin);
    if (panel.columns) {
      const columns = await page.locator("#panel .grid").first().evaluate((grid) =>
        getComputedStyle(grid).gridTemplateColumns.split(" ").length);
      assert.equal(columns, panel.columns, panel.plugin);
    }
    if (panel.title) assert.equal(await page.locator("#panel legend").first().textContent(), panel.title);
    for (const [text, side] of panel.aligned || []) {
      assert.ok(await page.locator(`#panel .text.align-${side}`, { hasText: text }).count() > 0, text + " " + side);
    }
    if (panel.colours) {
      const colours = await page.locator("#panel .swatch").evaluateAll((all) => all.map((s) => getComputedStyle(s).backgroundColor));
      assert.deepEqual(colours, panel.colours);
    }
    for (const text of panel.texts || []) assert.equal(await page.locator("#panel .text").first().textContent(), text);
  }
  await page.context().close();
});

// ---------------------------------------------------------------------------
// The panel's own notifications drive the preview

test("with Realtime selected a slider updates the preview; cleared, only Apply does", async () => {
  const page = await newPage();
  await openPlugin(page, "ripple");
  const start = await afterRevision(page);
  await gadget(page, "Amplitude").locator("input[type=range]").press("End");
  await idle(page);
  const moved = await afterRevision(page);
  assert.ok(moved > start, "the preview ran again");
  assert.equal((await values(page)).Amplitude[2], 200);

  await gadget(page, "Realtime").uncheck();
  await idle(page);
  assert.equal(await afterRevision(page), moved, "the check mark itself does not notify");
  await gadget(page, "Period").locator("input[type=number]").fill("40");
  await gadget(page, "Period").locator("input[type=number]").press("Enter");
  await idle(page);
  assert.equal((await values(page)).Period[2], 40);
  assert.equal(await afterRevision(page), moved, "no preview while Realtime is cleared");

  await page.locator("#apply").click();
  await idle(page);
  assert.ok(await afterRevision(page) > moved, "Apply runs the filter");
  assert.match(await page.locator("#after-info").textContent(), /full image, 451 × 300/);

  // Radios notify whatever the check mark says.
  const applied = await afterRevision(page);
  await gadget(page, "Wave Type").getByLabel("Sine").check();
  await idle(page);
  assert.ok(await afterRevision(page) > applied);

  await page.locator("#reset").click();
  await idle(page);
  const reset = await values(page);
  assert.deepEqual([reset.Period[2], reset.Amplitude[2], reset.Realtime, reset["Wave Type"][1]], [1, 1, true, "Sawtooth"]);
  await page.context().close();
});

test("spread's Both Sizes moves both sliders together until it is cleared", async () => {
  const page = await newPage();
  await openPlugin(page, "spread");
  await gadget(page, "X").locator("input[type=range]").press("End");
  await idle(page);
  let shown = await values(page);
  assert.deepEqual([shown.X[2], shown.Y[2]], [256, 256]);
  await gadget(page, "Both Sizes").uncheck();
  await gadget(page, "X").locator("input[type=range]").press("Home");
  await idle(page);
  shown = await values(page);
  assert.deepEqual([shown.X[2], shown.Y[2]], [1, 256]);
  await page.context().close();
});

test("a kernel field refuses a letter, and Return updates the preview", async () => {
  const page = await newPage();
  await openPlugin(page, "kernel3");
  const start = await afterRevision(page);
  const centre = gadget(page, "Kernel3[4]");
  await centre.click();
  await centre.press("Control+A");
  await centre.pressSequentially("a");
  assert.equal(await centre.inputValue(), "0", "the letter was not typed");
  assert.match(await page.locator("#message.error").textContent(), /takes only \.1234567890-/);
  await centre.pressSequentially("1");
  await idle(page);
  assert.equal(await centre.inputValue(), "1");
  assert.equal(await afterRevision(page), start, "typing alone does not notify");
  await centre.press("Enter");
  await idle(page);
  assert.ok(await afterRevision(page) > start, "Return confirms the field");
  // The centre 1 of an otherwise empty kernel, factor 1 and bias 0, keeps every pixel.
  assert.equal(await mismatches(page, null, false), 0);
  await page.context().close();
});

test("the gauge streams while the filter runs and ends in its last state", async () => {
  const cases = [
    { plugin: "ripple", working: "Ripple Progress", last: "Ready" },
    { plugin: "kernel3", working: "Kernel3 Progress", last: "Counting..." },
    { plugin: "sample", working: "Sample Progress", last: "Sample Progress" },
  ];
  const page = await newPage();
  for (const c of cases) {
    await openPlugin(page, c.plugin);
    await page.waitForFunction((last) => {
      const box = document.getElementById("gauge");
      return box.dataset.running === "0" && box.dataset.text === last;
    }, c.last);
    await watchGauge(page);
    await page.locator("#apply").click();
    await idle(page);
    await page.waitForFunction((last) => {
      const box = document.getElementById("gauge");
      return box.dataset.running === "0" && box.dataset.text === last;
    }, c.last);
    const seen = await page.evaluate(() => window.gaugeSeen);
    assert.ok(seen.some(([running, text]) => running === "1" && text === c.working), c.plugin + ": " + JSON.stringify(seen));
    if (c.last === "Ready") assert.equal(await page.locator("#gauge").getAttribute("data-current"), "0");
  }
  // Ripple over the 300 rows of a 451-pixel-wide rectangle: a threshold of 10.
  await openPlugin(page, "ripple");
  await page.waitForFunction(() => document.getElementById("gauge").dataset.text === "Ready");
  await watchGauge(page);
  await page.locator("#apply").click();
  await idle(page);
  await page.waitForFunction(() => document.getElementById("gauge").dataset.text === "Ready");
  const currents = (await page.evaluate(() => window.gaugeSeen)).map(([, , current]) => Number(current))
    .filter((value, i, all) => value > 0 && value !== all[i - 1]);
  assert.deepEqual(currents, reports(300, 10));
  await page.context().close();
});

// ---------------------------------------------------------------------------
// Host settings: the rectangle, the argument string and the flag

test("a dragged rectangle limits the change to it", async () => {
  const page = await newPage();
  await openPlugin(page, "negative");
  const box = await page.locator("#before").boundingBox();
  await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5, { steps: 4 });
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.7, { steps: 4 });
  await page.mouse.up();
  await idle(page);
  const text = await page.locator("#rect-text").textContent();
  const rect = text.match(/rectangle (\d+),(\d+),(\d+),(\d+)/).slice(1).map(Number);
  const near = (value, expected) => Math.abs(value - expected) <= 2;
  assert.ok(near(rect[0], 451 * 0.25) && near(rect[1], 300 * 0.2) && near(rect[2], 451 * 0.6) && near(rect[3], 300 * 0.7),
            text);
  assert.equal(await mismatches(page, rect, true), 0);
  await page.context().close();
});

test("Copy as command gives from a terminal the PNG that Download gives", async () => {
  const page = await newPage();
  await openPlugin(page, "ripple");
  await gadget(page, "Period").locator("input[type=number]").fill("25");
  await gadget(page, "Period").locator("input[type=number]").press("Enter");
  await gadget(page, "Edges").getByLabel("Blank").check();
  const box = await page.locator("#before").boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 20, box.y + box.height - 30, { steps: 5 });
  await page.mouse.up();
  await page.locator("#apply").click();
  await idle(page);
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#download").click()]);
  assert.equal(download.suggestedFilename(), "chelsea-ripple.png");
  const downloaded = fs.readFileSync(await download.path());

  await page.locator("#copy-command").click();
  await idle(page);
  const command = await page.locator("#command").textContent();
  assert.match(command, /^plughost apply ripple photo\/chelsea\.png chelsea-ripple\.png --set Period=25 --set Edges=Blank --rect \d+,\d+,\d+,\d+ --datestamp 17000:600:1234$/);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "plughost-browser-"));
  try {
    fs.mkdirSync(path.join(dir, "photo"));
    fs.copyFileSync(photo, path.join(dir, "photo", "chelsea.png"));
    execFileSync("sh", ["-c", command + " --plugin-dir \"$PLUGIN_DIR\" -q"], {
      cwd: dir, env: { ...process.env, PATH: path.dirname(exe) + path.delimiter + process.env.PATH, PLUGIN_DIR: pluginDir },
    });
    assert.ok(fs.readFileSync(path.join(dir, "chelsea-ripple.png")).equals(downloaded), "the same PNG, byte for byte");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  await page.context().close();
});

test("sample's argument string and resize's flag reach PluginProcess", async () => {
  const page = await newPage();
  await openPlugin(page, "sample");
  assert.ok(await page.locator("#flag-row").isHidden());
  await page.locator("#args").fill("MODE=1");
  await page.locator("#args-on").check();
  await idle(page);
  await page.locator("#copy-command").click();
  await idle(page);
  assert.match(await page.locator("#command").textContent(), / --args MODE=1 /);
  assert.match(await page.locator("#debug").textContent(), /Test/);

  await openPlugin(page, "resize");
  assert.ok(await page.locator("#args-row").isHidden());
  await page.locator("#flag").fill("5");
  await page.locator("#flag").press("Enter");
  await idle(page);
  await page.locator("#copy-command").click();
  await idle(page);
  assert.match(await page.locator("#command").textContent(), / --flag 5 /);
  await page.context().close();
});

// ---------------------------------------------------------------------------
// Bad input

test("an unreadable or oversized upload is refused with a message, and the server goes on", async () => {
  const page = await newPage();
  await page.locator("#upload").setInputFiles({ name: "broken.png", mimeType: "image/png", buffer: Buffer.from("not an image") });
  await idle(page);
  assert.equal(await page.locator("#message.error").textContent(), "broken.png: not a PNG, JPEG, WebP or TIFF file");
  const big = Buffer.alloc(uploadLimitMiB * 1048576 + 1);
  await page.locator("#upload").setInputFiles({ name: "huge.png", mimeType: "image/png", buffer: big });
  await idle(page);
  assert.equal(await page.locator("#message.error").textContent(),
               `huge.png is larger than the upload limit of ${uploadLimitMiB} MiB`);
  assert.match(await page.locator("#image-info").textContent(), /chelsea\.png, 451 × 300/);

  await openPlugin(page, "negative");
  assert.ok(await page.locator("#message").isHidden(), "the message goes once the next request succeeds");
  await page.locator("#upload").setInputFiles(photo);
  await idle(page);
  assert.match(await page.locator("#image-info").textContent(), /^chelsea\.png, 451 × 300/);
  await page.context().close();
});

// ---------------------------------------------------------------------------
// The README's picture

test("the page as the README shows it", async () => {
  const page = await newPage();
  await openPlugin(page, "ripple");
  for (const [name, value] of [["Period", "30"], ["Amplitude", "6"]]) {
    await gadget(page, name).locator("input[type=number]").fill(value);
    await gadget(page, name).locator("input[type=number]").press("Enter");
  }
  await gadget(page, "Wave Type").getByLabel("Sine").check();
  const box = await page.locator("#before").boundingBox();
  await page.mouse.move(box.x + box.width * 0.15, box.y + box.height * 0.15);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.85, box.y + box.height * 0.85, { steps: 5 });
  await page.mouse.up();
  await idle(page);
  await page.waitForFunction(() => document.getElementById("gauge").dataset.text === "Ready");
  const shown = await values(page);
  assert.deepEqual([shown.Period[2], shown.Amplitude[2], shown["Wave Type"][1]], [30, 6, "Sine"]);
  const target = process.env.PLUGHOST_UPDATE_SCREENSHOT === "1"
    ? path.join(sourceDir, "docs", "serve.png")
    : path.join(process.env.PLUGHOST_TEST_OUTPUT || os.tmpdir(), "serve.png");
  fs.mkdirSync(path.dirname(target), { recursive: true });
  await page.screenshot({ path: target, clip: { x: 0, y: 0, width: 1400, height: 620 } });
  assert.ok(fs.statSync(target).size > 10000);
  await page.context().close();
});

// ---------------------------------------------------------------------------
// Pages of other origins

// A page that, for a few seconds, points every kind of request a page may
// send without asking at the server, under both of its names: pictures,
// event streams, a form and a fetch that does not read its answer.
function hostilePage(targets) {
  return `<!doctype html><html><body><iframe name="sink"></iframe><script>
const targets = ${JSON.stringify(targets)};
let round = 0;
const timer = setInterval(() => {
  for (const base of targets) {
    for (let i = 0; i < 5; i++) {
      for (const p of ["/api/events", "/api/plugins", "/api/picture/before.png", "/api/state"]) {
        const img = new Image();
        img.src = base + p + "?n=" + round + "_" + i;
        document.body.appendChild(img);
      }
    }
    const events = new EventSource(base + "/api/events");
    setTimeout(() => events.close(), 900);
    fetch(base + "/api/open", { method: "POST", mode: "no-cors", body: '{"plugin":"negative"}' }).catch(() => {});
    const form = document.createElement("form");
    form.method = "POST";
    form.action = base + "/api/open";
    form.enctype = "text/plain";
    form.target = "sink";
    const field = document.createElement("input");
    field.name = '{"plugin":"negative","x":"';
    field.value = '"}';
    form.appendChild(field);
    document.body.appendChild(form);
    form.submit();
  }
  if (++round === 6) { clearInterval(timer); document.title = "done"; }
}, 500);
</script></body></html>`;
}

test("pages of another port or host name get nothing and cannot starve the page's gauge", async () => {
  const http = require("node:http");
  const port = Number(new URL(address).port);
  const targets = [`http://127.0.0.1:${port}`, `http://localhost:${port}`];
  const hostile = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(hostilePage(targets));
  });
  await new Promise((resolve) => hostile.listen(0, "127.0.0.1", resolve));
  const hostilePort = hostile.address().port;
  const pluginOpen = async (page) => page.evaluate(async () => {
    const session = document.querySelector('meta[name="plughost-session"]').content;
    const state = await (await fetch("/api/state", { headers: { "X-Plughost-Session": session } })).json();
    return state.plugin && state.plugin.file;
  });
  try {
    const page = await newPage();
    const before = await pluginOpen(page);
    for (const origin of [`http://127.0.0.1:${hostilePort}/`, `http://localhost:${hostilePort}/`]) {
      const context = await browser.newContext();
      const foreign = await context.newPage();
      const statuses = [];
      foreign.on("response", (response) => {
        if (response.url().includes("/api/")) statuses.push(response.status());
      });
      await foreign.goto(origin);
      // While it runs, the page's own gauge stream opens and speaks each time.
      const probes = await page.evaluate(async () => {
        const session = document.querySelector('meta[name="plughost-session"]').content;
        const results = [];
        for (let i = 0; i < 5; i++) {
          results.push(await new Promise((resolve) => {
            const events = new EventSource("/api/events?session=" + session);
            const timer = setTimeout(() => { events.close(); resolve("silent"); }, 3000);
            events.addEventListener("gauge", () => { clearTimeout(timer); events.close(); resolve("heard"); });
            events.onerror = () => { clearTimeout(timer); events.close(); resolve("refused"); };
          }));
          await new Promise((resolve) => setTimeout(resolve, 300));
        }
        return results;
      });
      await foreign.waitForFunction(() => document.title === "done");
      await foreign.waitForTimeout(500);
      await context.close();
      assert.deepEqual(probes, ["heard", "heard", "heard", "heard", "heard"], origin);
      assert.ok(statuses.length >= 10, origin + ": " + statuses.length + " answers seen");
      assert.deepEqual([...new Set(statuses)], [403], origin);
    }
    assert.equal(await pluginOpen(page), before, "no foreign page opened a plug-in");
    await page.context().close();
  } finally {
    hostile.close();
  }
});
