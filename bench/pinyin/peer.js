// Reads one text per line on stdin and prints the peer's reading per line
// (tone marks, syllables and other text separated by single spaces). With
// --time FILE it instead times the conversion of FILE's text.
const path = require('path');
const peerDir = process.env.PEER_DIR || '/tmp/zemo-pinyin-peer';
const { pinyin } = require(path.join(peerDir, 'node_modules', 'pinyin-pro'));
const read = (t) => pinyin(t, { toneType: 'symbol', type: 'array' }).map((s) => s.trim()).filter((s) => s).join(' ');
if (process.argv[2] === '--time') {
  const text = require('fs').readFileSync(process.argv[3], 'utf8');
  for (let i = 0; i < 20; i++) read(text);  // warm up the JIT
  const runs = 200;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) read(text);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / runs;
  console.log(ms.toFixed(3));
} else {
  const lines = require('fs').readFileSync(0, 'utf8').split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  process.stdout.write(lines.map(read).join('\n') + '\n');
}
