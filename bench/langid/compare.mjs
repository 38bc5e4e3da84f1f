// Side-by-side accuracy and throughput; see compare.sh.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'x.js'));
const cld = require('cld');
const { loadModule } = require('cld3-asm');
const [ours, bench, evalDir] = process.argv.slice(2);

const CLIENT = new Set(('ar az bg bn ca cs da de el en eo es et eu fa fi fr ga gl he hi hu id it ja ko ky lt lv ms ' +
  'nb nl pl pt ro ru sk sl sq sv sw th tl tr uk ur vi zh').split(' '));
// Peer codes that name one of our classes differently; nb, nn and no are one class.
const ALIAS = { iw: 'he', jw: 'jv', in: 'id', fil: 'tl', nn: 'nb', no: 'nb', 'zh-Hant': 'zh', 'zh-TW': 'zh' };
const canon = (c) => { c = ALIAS[c] ?? c; return ALIAS[c.split('-')[0]] ?? c.split('-')[0]; };

const cld3Factory = await loadModule();
const cld3 = cld3Factory.create(0, 100000);

async function cld2(text) {
  try { return (await cld.detect(text, { isPlainText: true })).languages[0].code; } catch { return 'und'; }
}

function readLines(f) { return fs.readFileSync(f, 'utf8').split('\n').filter((l) => l.length); }

async function score(kind) {
  const dir = path.join(evalDir, kind);
  const rows = [];
  for (const file of fs.readdirSync(dir).sort()) {
    const cls = file.replace(/\.txt$/, '');
    const lines = readLines(path.join(dir, file));
    if (!lines.length) continue;
    const out = execFileSync(ours, { input: lines.join('\n') + '\n', maxBuffer: 1 << 28 }).toString().split('\n');
    let a = 0, b = 0, c = 0;
    for (let i = 0; i < lines.length; i++) {
      if (canon(out[i].split('\t')[0]) === canon(cls)) a++;
      if (canon(await cld2(lines[i])) === canon(cls)) b++;
      if (canon(cld3.findLanguage(lines[i]).language) === canon(cls)) c++;
    }
    rows.push({ cls, n: lines.length, ours: a / lines.length, cld2: b / lines.length, cld3: c / lines.length });
  }
  return rows;
}

const avg = (rows, key) => rows.reduce((s, r) => s + r[key], 0) / rows.length;
function print(kind, rows) {
  console.log(`\n## ${kind}\n\n| class | n | zemo | cld (CLD2) | cld3-asm |\n|---|---|---|---|---|`);
  for (const r of rows)
    console.log(`| ${r.cls}${CLIENT.has(r.cls) ? '*' : ''} | ${r.n} | ${r.ours.toFixed(3)} | ${r.cld2.toFixed(3)} | ${r.cld3.toFixed(3)} |`);
  const client = rows.filter((r) => CLIENT.has(r.cls));
  for (const [name, set] of [[`client classes (${client.length})`, client], [`all classes with data (${rows.length})`, rows]])
    console.log(`| **average, ${name}** | | **${avg(set, 'ours').toFixed(4)}** | ${avg(set, 'cld2').toFixed(4)} | ${avg(set, 'cld3').toFixed(4)} |`);
}

for (const kind of ['sentences', 'short']) print(kind, await score(kind));

// Throughput on all evaluation sentences, in the same run.
const files = fs.readdirSync(path.join(evalDir, 'sentences')).map((f) => path.join(evalDir, 'sentences', f));
const texts = files.flatMap(readLines);
const bytes = texts.reduce((s, t) => s + Buffer.byteLength(t), 0);
let t0 = process.hrtime.bigint();
for (const t of texts) await cld2(t);
const cld2Secs = Number(process.hrtime.bigint() - t0) / 1e9;
t0 = process.hrtime.bigint();
for (const t of texts) cld3.findLanguage(t);
const cld3Secs = Number(process.hrtime.bigint() - t0) / 1e9;
const benchOut = execFileSync(bench, files).toString();
console.log('\n## speed\n\n' + benchOut.trim().split('\n').map((l) => '    ' + l).join('\n'));
const oursMBs = Number(/lines_throughput ([\d.]+)/.exec(benchOut)[1]);
const cld2MBs = bytes / cld2Secs / 1e6, cld3MBs = bytes / cld3Secs / 1e6;
console.log(`\nsentences, ${texts.length} lines, ${(bytes / 1e6).toFixed(2)} MB: zemo ${oursMBs.toFixed(2)} MB/s, ` +
  `cld ${cld2MBs.toFixed(2)} MB/s, cld3-asm ${cld3MBs.toFixed(2)} MB/s; zemo/cld = ${(oursMBs / cld2MBs).toFixed(2)}`);
cld3.dispose?.();
