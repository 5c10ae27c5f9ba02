// Reads lines "<a>\t<b>" and prints -1, 0 or 1 as npm's semver package orders them.
const semver = require(process.argv[2]);
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
process.stdout.write(lines.map((l) => { const [a, b] = l.split('\t'); return String(semver.compare(a, b)); }).join('\n') + '\n');
