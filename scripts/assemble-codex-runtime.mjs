// Lays out the agent runtime package that ships beside the executable from the pinned
// npm package: the vendor folder with "bin/*" at the top and "rg" beside it, and a
// manifest that pins every file by size, SHA-256 and execute bit.
// Usage: node assemble-codex-runtime.mjs <vendor folder> <package folder>
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const [vendor, target] = process.argv.slice(2);
if (!vendor || !target) {
  console.error('usage: assemble-codex-runtime.mjs <vendor folder> <package folder>');
  process.exit(2);
}

function walk(dir, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    const full = path.join(dir, entry.name);
    if (entry.isSymbolicLink()) throw new Error(`link in the vendor folder: ${rel}`);
    if (entry.isDirectory()) out.push(...walk(full, rel));
    else if (entry.isFile()) out.push(rel);
  }
  return out;
}

function placed(rel) {
  return rel.startsWith('bin/') ? rel.slice(4) : rel;
}

// Hard links keep the 400 MB package from being copied; a copy when that is not possible.
function place(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  try {
    fs.linkSync(from, to);
  } catch {
    fs.copyFileSync(from, to);
    fs.chmodSync(to, fs.statSync(from).mode & 0o777);
  }
}

function pin(file) {
  const stat = fs.statSync(file);
  const hash = createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  return { sha256: hash, size: stat.size, executable: (stat.mode & 0o111) !== 0 };
}

const staging = `${target}.new`;
fs.rmSync(staging, { recursive: true, force: true });
const files = {};
for (const rel of walk(vendor)) {
  const name = placed(rel);
  place(path.join(vendor, rel), path.join(staging, name));
  files[name] = pin(path.join(staging, name));
}
if (!files.rg && files['codex-path/rg']) {
  place(path.join(vendor, 'codex-path/rg'), path.join(staging, 'rg'));
  files.rg = pin(path.join(staging, 'rg'));
}
const version = JSON.parse(fs.readFileSync(path.join(vendor, 'codex-package.json'), 'utf8')).version ?? '';
const manifest = {
  schema: 1,
  kind: 'velmiran-codex-runtime',
  platform: 'linux',
  architecture: 'x64',
  entrypoint: 'codex',
  version,
  files: Object.fromEntries(Object.keys(files).sort().map((k) => [k, files[k]])),
};
fs.writeFileSync(path.join(staging, 'package.json'), JSON.stringify(manifest, null, 2) + '\n');
fs.rmSync(target, { recursive: true, force: true });
fs.renameSync(staging, target);
console.log(`codex runtime ${version}: ${Object.keys(files).length} files in ${target}`);
