// Writes the Make-style dependency file of the interface build: every file and folder under the
// interface's sources, so that ninja rebuilds the interface when one changes, appears or goes,
// without a CMake glob (whose check runs on every build and makes a dry run never quiet).
//
//   node tools/depfile.mjs OUT_DEPFILE TARGET SRC_DIR
import { readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const [out, target, src] = process.argv.slice(2);

// Unit tests and their helpers are not part of the build.
const skipped = (path) => path.endsWith('.spec.ts') || path === join(resolve(src), 'testing');

// A folder's own time changes when an entry is added or removed, so folders are listed too.
function walk(dir) {
  return [
    dir,
    ...readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
      const path = join(dir, entry.name);
      if (skipped(path)) {
        return [];
      }
      return entry.isDirectory() ? walk(path) : [path];
    }),
  ];
}

const escape = (path) => path.replace(/\$/g, '$$$$').replace(/([ #])/g, '\\$1');
const paths = walk(resolve(src)).sort().map(escape);
writeFileSync(out, `${escape(resolve(target))}: \\\n  ${paths.join(' \\\n  ')}\n`);
