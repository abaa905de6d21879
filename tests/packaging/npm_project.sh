#!/usr/bin/env bash
# The npm tarball of DIST/npm installed into an empty project (no registry:
# the package has no dependencies) and used there by an ES module that
# imports it by name, its results checked against the golden files.
set -euo pipefail
. "$(dirname "$0")/artifact.sh"
tarball=$(artifact "npm/kelhash-*.tgz")
cd "$tmp"
printf '{ "name": "kelhash-user", "version": "0.0.0", "private": true, "type": "module" }\n' > package.json
npm install --offline --no-audit --no-fund --silent "$tarball"
cat > golden.js <<'JS'
import { opensubtitlesHash, shooterHash, md5 } from "kelhash";
import { statSync } from "node:fs";
import { basename } from "node:path";
for (const file of process.argv.slice(2)) {
  const row = [basename(file), statSync(file).size, await opensubtitlesHash(file),
               await shooterHash(file, { fallbackName: "movie.avi" }), await md5(file)];
  console.log(row.join("\t"));
}
JS
node golden.js "$here"/../golden/files/*.bin | python3 "$here/check_golden.py" --lines - \
  --golden "$here/../golden"
