/*
 * Holds the whole web client as one string: markup, styles and the script that queries the server.
 * serve() copies it, replaces the three placeholders and answers GET / with the result. In the
 * browser, each input event posts the entire text to /rank, and the JSON ranking that comes back
 * is drawn as one large best answer with up to four runners-up below it. A q parameter in the
 * page's own address fills the box and starts the first query. Page and server therefore share the
 * /rank path and the field names ranking, language, confidence and error; change them on both
 * sides together.
 */
#include "langid/serve_page.h"

namespace zemo::langid {

// The placeholders are replaced wherever they occur, so those tokens must not appear in the page
// for another purpose. __RAW__ lands unquoted in the script and has to become a JavaScript
// literal: true when the identifier does not normalise its scores, else false. Raw scores get bars
// relative to the best one, 100·exp(v − top): with a top of -10, a score of -12 fills about 13.5%.
// Normalised scores are drawn as they are, 0.873 as 87.3%, and a positive value under 0.0005 shows
// as less than 0.1% instead of 0.0%.
std::string_view serve_page() {
  // One self-contained page: no fonts, scripts or styles from elsewhere.
  static constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zemo-langid</title>
<style>
  :root { color-scheme: light dark; --accent: #2f6fdf; --muted: #7a7f87; --track: rgba(127,127,127,.18); }
  * { box-sizing: border-box; }
  body { margin: 0; font: 16px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif; }
  main { max-width: 46rem; margin: 0 auto; padding: 2rem 1.25rem 3rem; }
  h1 { font-size: 1.25rem; margin: 0 0 .25rem; }
  .sub { color: var(--muted); font-size: .9rem; margin: 0 0 1.25rem; }
  textarea { width: 100%; min-height: 9rem; padding: .8rem .9rem; font: inherit; resize: vertical;
             border: 1px solid rgba(127,127,127,.45); border-radius: .6rem; background: transparent; color: inherit; }
  textarea:focus { outline: 2px solid var(--accent); outline-offset: 1px; border-color: transparent; }
  #result { margin-top: 1.25rem; min-height: 7rem; }
  .hint { color: var(--muted); }
  .error { color: #c62828; }
  .best { display: flex; align-items: baseline; gap: .75rem; flex-wrap: wrap; }
  .name { font-size: 1.9rem; font-weight: 650; }
  .code { font: .95rem ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; padding: .1rem .45rem;
          border-radius: .35rem; background: var(--track); }
  .conf { margin-left: auto; font-size: 1.4rem; font-variant-numeric: tabular-nums; }
  .bar { height: .5rem; border-radius: .25rem; background: var(--track); overflow: hidden; margin: .4rem 0 1rem; }
  .bar > span { display: block; height: 100%; background: var(--accent); border-radius: .25rem; }
  ol { list-style: none; padding: 0; margin: 0; }
  li { display: grid; grid-template-columns: 13rem 1fr 4.5rem; gap: .75rem; align-items: center;
       font-size: .92rem; padding: .15rem 0; }
  li .bar { margin: 0; height: .35rem; }
  li .bar > span { background: var(--muted); }
  li .v { text-align: right; font-variant-numeric: tabular-nums; color: var(--muted); }
  footer { margin-top: 2rem; color: var(--muted); font-size: .8rem; }
  code { font: .85em ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
</style>
</head>
<body>
<main>
  <h1>zemo-langid</h1>
  <p class="sub">Which language is this? __LANGUAGES__ languages, identified on this machine.</p>
  <textarea id="text" autofocus spellcheck="false" placeholder="Type or paste some text&hellip;"></textarea>
  <div id="result" aria-live="polite"><p class="hint">The language shows here as you type.</p></div>
  <footer>Also for scripts: <code>GET /detect?q=TEXT</code>, <code>POST /detect</code> with the text as the body,
    <code>/rank</code> for every language. Texts up to __LIMIT__ bytes.</footer>
</main>
<script>
"use strict";
const raw = __RAW__;
const box = document.getElementById("text");
const out = document.getElementById("result");
let names = null;
try { names = new Intl.DisplayNames([navigator.language || "en", "en"], { type: "language" }); } catch (e) {}
function nameOf(code) {
  try { const n = names && names.of(code); if (n && n !== code) return n; } catch (e) {}
  return code;
}
function figure(v) {
  if (raw) return v.toFixed(2);
  return v > 0 && v < 0.0005 ? "<\u20090.1\u2009%" : (100 * v).toFixed(1) + "\u2009%";
}
function width(v, top) { return raw ? 100 * Math.exp(v - top) : 100 * v; }
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function bar(percent) {
  const b = el("div", "bar"), s = el("span");
  s.style.width = Math.max(0, Math.min(100, percent)).toFixed(1) + "%";
  b.appendChild(s);
  return b;
}
function note(cls, text) { out.replaceChildren(el("p", cls, text)); }
function show(ranking) {
  const top = ranking[0];
  const best = el("div", "best");
  best.append(el("span", "name", nameOf(top.language)), el("span", "code", top.language),
              el("span", "conf", figure(top.confidence)));
  const list = el("ol");
  for (const r of ranking.slice(1, 5)) {
    const li = el("li");
    li.append(el("span", "", nameOf(r.language) + " (" + r.language + ")"), bar(width(r.confidence, top.confidence)),
              el("span", "v", figure(r.confidence)));
    list.appendChild(li);
  }
  out.replaceChildren(best, bar(width(top.confidence, top.confidence)), list);
}
let asked = 0;
async function detect() {
  const text = box.value, mine = ++asked;
  if (!text.trim()) { note("hint", "The language shows here as you type."); return; }
  try {
    const r = await fetch("/rank", { method: "POST", body: text,
                                     headers: { "Content-Type": "text/plain; charset=utf-8" } });
    const data = await r.json();
    if (mine !== asked) return;  // a later keystroke has its own answer coming
    if (!r.ok) { note("error", data.error || r.statusText); return; }
    show(data.ranking);
  } catch (e) {
    if (mine === asked) note("error", "The server did not answer.");
  }
}
box.addEventListener("input", detect);
const given = new URLSearchParams(location.search).get("q");
if (given) { box.value = given; detect(); }
</script>
</body>
</html>
)PAGE";
  // The view points at static storage, so it stays valid after the return. In the script, asked is
  // raised before the empty-text test: when request 1 is pending and the box is cleared, asked
  // becomes 2, and the late reply cannot replace the hint.
  return kPage;
}

}  // namespace zemo::langid
