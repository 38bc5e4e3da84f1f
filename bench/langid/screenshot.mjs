// Types a text into zemo-langid's web page in headless Chromium (Debian's)
// and saves a picture of the page with the language shown.
//   node screenshot.mjs URL OUT.png TEXT
// screenshot.sh starts the server and installs puppeteer-core outside the project.
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(join(process.env.NODE_PATH, "x.js"));
const puppeteer = require("puppeteer-core");

const [url, out, text] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "zemo-chromium-"));
const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`, "--window-size=900,640"];
// Chromium's sandbox cannot start as root; anyone else keeps it.
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
                                         ignoreDefaultArgs: true, args, pipe: true });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 640, deviceScaleFactor: 1 });
  await page.goto(url, { waitUntil: "load" });
  await page.type("#text", text, { delay: 15 });  // key by key, as a reader types
  await page.waitForFunction(() => document.querySelector("#result .name") !== null, { timeout: 10000 });
  // The answer to the last keystroke, not an earlier one.
  await new Promise((r) => setTimeout(r, 300));
  const shown = await page.$eval("#result", (e) => e.innerText.replace(/\s+/g, " ").trim());
  await page.screenshot({ path: out });
  console.log(`typed ${[...text].length} characters; the page shows: ${shown}`);
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
