'use strict';
// libdrevix for Node: the addon drevix.node over libdrevix's C API. Every
// call's work runs off the main thread; failures reject with an Error whose
// .code is one of `codes` and whose .name is libdrevix's name of it.
const path = require('node:path');

const native = require(path.join(__dirname, 'drevix.node'));

// drevix_error of drevix/drevix_c.h, number for number.
const codes = Object.freeze({
  OK: 0,
  NO_MEMORY: 1,
  NO_MEMORY_FOR_OLD: 2,
  OLD_UNREADABLE: 3,
  NEW_UNREADABLE: 4,
  PATCH_UNREADABLE: 5,
  PATCH_DAMAGED: 6,
  ENTRY_MISMATCH: 7,
  CANNOT_WRITE: 8,
  REFUSED: 9,
  CHANGED: 10,
  INVALID_ARGUMENT: 11,
  INTERNAL: 12,
  RELEASE_DAMAGED: 13,
  NOT_AUTHENTIC: 14,
  UNREACHABLE: 15,
  NOT_IN_SOURCE: 16,
  TOO_LARGE: 17,
  TRUNCATED: 18,
  FOLDER_REFUSED: 19,
  STATE_DAMAGED: 20,
  BUSY: 21,
  NO_SPACE: 22,
  EXPIRED: 23,
  ROLLED_BACK: 24,
  FOLDER_NOT_OURS: 25,
  OTHER_PRODUCT: 26,
  NO_ENTRY: 27,
  CANCELLED: 28,
});

// Applies the patch file's entry for the old file, putting the checked new
// content at newPath (which may be oldPath) in one rename. Resolves to true
// when applied, false when the old file had the new content already;
// rejects with code NO_ENTRY when the patch file has no entry for it.
function apply(oldPath, newPath, patchPath) {
  return promised(() => native.apply(oldPath, newPath, patchPath));
}

// What the addon throws for arguments it cannot take (a TypeError) is a
// rejection too, as everything else that goes wrong.
function promised(call) {
  try {
    return call();
  } catch (error) {
    return Promise.reject(error);
  }
}

// Brings options.folder to the signed release at options.source, as
// DrevixUpdate does: options.key (a minisign public key file) and
// options.state (the state folder) are required; dryRun, adopt, timeout
// (seconds), minRate (bytes a second), cacert and signal (an AbortSignal,
// which cancels the run: it rejects with code CANCELLED, the folder left
// as it was) are optional. onProgress({fetchedBytes, plannedBytes,
// donePaths, totalPaths}) is called on the main thread as the run goes.
// Resolves to {outcome: 'updated' | 'installed' | 'up-to-date' | 'planned',
// warnings: [string]}.
function update(options, onProgress) {
  const { signal, ...rest } = options || {};
  if (!signal) return promised(() => native.update(rest, onProgress));
  const token = new native.CancelToken();
  const cancel = () => token.cancel();
  if (signal.aborted) cancel();
  signal.addEventListener('abort', cancel, { once: true });
  const forget = () => signal.removeEventListener('abort', cancel);
  const running = promised(() => native.update(rest, onProgress, token));
  running.then(forget, forget);
  return running;
}

module.exports = { apply, update, codes, errorName: native.errorName, version: native.version };
