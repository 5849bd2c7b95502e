// A phone JPEG (EXIF orientation 6) through plughost apply, shown in a real
// browser (Playwright driving Debian's chromium, never a download): the
// output must display the same way up as the input, its tag kept, and with
// --auto-orient its pixels turned and the tag reset. Run by ctest with:
//
//   PLUGHOST_EXE         the plughost executable
//   PLUGHOST_PLUGIN_DIR  where the plug-ins are
//   PLUGHOST_CHROMIUM    the browser, when it is not `chromium` on the PATH
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const { chromium } = require(path.join(__dirname, "..", "web", "node_modules", "playwright-core"));

const exe = process.env.PLUGHOST_EXE;
const pluginDir = process.env.PLUGHOST_PLUGIN_DIR;
if (!exe || !pluginDir) throw new Error("PLUGHOST_EXE and PLUGHOST_PLUGIN_DIR must be set (ctest sets them)");

function findChromium() {
  if (process.env.PLUGHOST_CHROMIUM) return process.env.PLUGHOST_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  throw new Error("chromium not found: install Debian's chromium or set PLUGHOST_CHROMIUM");
}

// The JPEG with an APP1 EXIF segment (big-endian, IFD0 holding only the
// orientation) spliced in after its SOI marker.
function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([0x4d, 0x4d, 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0,
                            0, 0, 0, 0]);
  const body = Buffer.concat([Buffer.from("Exif\0\0", "binary"), tiff]);
  const length = Buffer.from([(body.length + 2) >> 8, (body.length + 2) & 0xff]);
  return Buffer.concat([jpeg.subarray(0, 2), Buffer.from([0xff, 0xe1]), length, body, jpeg.subarray(2)]);
}

let browser;
let folder;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "plughost-orientation-"));
  const args = ["--headless", "--disable-gpu", "--disable-background-networking", "--no-first-run"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
});

after(async () => {
  if (browser) await browser.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

// What the browser shows: its size and the colour at the middle of each
// quarter (top-left, top-right, bottom-left, bottom-right).
async function shown(page, file) {
  const url = "data:image/jpeg;base64," + fs.readFileSync(file).toString("base64");
  return page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    const w = canvas.width;
    const h = canvas.height;
    const at = (x, y) => Array.from(context.getImageData(Math.floor(x), Math.floor(y), 1, 1).data.slice(0, 3));
    return { width: w, height: h, quarters: [at(w / 4, h / 4), at(3 * w / 4, h / 4), at(w / 4, 3 * h / 4),
                                             at(3 * w / 4, 3 * h / 4)] };
  }, url);
}

const negated = (view) => ({ ...view, quarters: view.quarters.map((rgb) => rgb.map((v) => 255 - v)) });

function assertSameView(actual, expected, what) {
  assert.equal(actual.width, expected.width, what + ": width");
  assert.equal(actual.height, expected.height, what + ": height");
  actual.quarters.forEach((rgb, i) => rgb.forEach((v, c) => {
    assert.ok(Math.abs(v - expected.quarters[i][c]) <= 12, `${what}: quarter ${i} ${rgb} against ${expected.quarters[i]}`);
  }));
}

test("a phone JPEG comes out displaying the same way up, with and without --auto-orient", async () => {
  // 64 x 32 in four colours, stored sideways as a phone does (orientation 6).
  const plain = path.join(folder, "plain.jpg");
  execFileSync("convert", ["-size", "32x16", "xc:#e01010", "-size", "32x16", "xc:#10e010", "+append", "(",
                           "-size", "32x16", "xc:#1010e0", "-size", "32x16", "xc:#e0e010", "+append", ")", "-append",
                           "-quality", "95", "-sampling-factor", "1x1", "-strip", plain]);
  const phone = path.join(folder, "phone.jpg");
  fs.writeFileSync(phone, withOrientation(fs.readFileSync(plain), 6));
  const outputs = { kept: path.join(folder, "kept.jpg"), turned: path.join(folder, "turned.jpg") };
  execFileSync(exe, ["apply", "negative", "-q", "--plugin-dir", pluginDir, phone, outputs.kept]);
  execFileSync(exe, ["apply", "negative", "-q", "--plugin-dir", pluginDir, "--auto-orient", phone, outputs.turned]);

  const page = await browser.newPage();
  const input = await shown(page, phone);
  // The browser turns the input upright: 32 wide, 64 high.
  assert.equal(input.width, 32);
  assert.equal(input.height, 64);
  assertSameView(await shown(page, outputs.kept), negated(input), "tag kept");
  assertSameView(await shown(page, outputs.turned), negated(input), "--auto-orient");
  // The turned file is stored upright: its tag says so.
  assert.equal(execFileSync("identify", ["-format", "%[orientation] %w %h", outputs.turned]).toString(),
               "TopLeft 32 64");
  assert.equal(execFileSync("identify", ["-format", "%[orientation] %w %h", outputs.kept]).toString(),
               "RightTop 64 32");
  await page.close();
});
