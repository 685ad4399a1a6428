'use strict';
// Brings FOLDER to the signed release at SOURCE, telling how far it is.
const drevix = require('drevix');

const [source, folder, key, state] = process.argv.slice(2);
const show = (now) => process.stderr.write(
  `\r${now.fetchedBytes} of ${now.plannedBytes} bytes, ${now.donePaths} of ${now.totalPaths} paths`);
drevix.update({ source, folder, key, state }, show).then((result) => {
  process.stderr.write('\n');
  console.log(`${folder}: ${result.outcome}`);
}, (error) => {
  console.error(`\nupdate_folder: ${error.message} (${error.name})`);
  process.exitCode = 1;
});
