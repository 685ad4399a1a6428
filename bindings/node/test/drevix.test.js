'use strict';
// The package drevix as a Node caller sees it: apply, update with progress,
// errors with .code and .name, and cancelling through an AbortSignal.
// Releases are made by DrevixTool and signed with minisign (their paths
// come from ctest).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const drevix = require(process.env.DREVIX_NODE_PACKAGE || '..');
const tool = process.env.DREVIX_TOOL || '';
const minisign = process.env.MINISIGN || '';

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/var/tmp', 'drevix-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function put(file, size, seed) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const bytes = Buffer.alloc(size);
  let state = seed * 2654435761 + 1;
  for (let i = 0; i < size; ++i) {
    state = (state * 1103515245 + 12345) >>> 0;
    bytes[i] = state >>> 16;
  }
  fs.writeFileSync(file, bytes);
}

test('every code has a name, and only they', () => {
  const values = Object.values(drevix.codes);
  assert.deepStrictEqual(values, values.map((_, i) => i));
  for (const code of values) assert.notStrictEqual(drevix.errorName(code), 'unknown error');
  assert.strictEqual(drevix.errorName(values.length), 'unknown error');
  assert.strictEqual(drevix.errorName(drevix.codes.CANCELLED), 'cancelled');
});

const haveTools = tool !== '' && minisign !== '' && fs.existsSync(minisign);

test('apply tells applied from up to date, and rejects with .code and .name', { skip: !haveTools }, async (t) => {
  const dir = scratch(t);
  const [old, made, patch] = ['old', 'made', 'patch'].map((n) => path.join(dir, n));
  put(old, 40000, 1);
  put(path.join(dir, 'new'), 41000, 2);
  execFileSync(tool, ['add', '-q', patch, old, path.join(dir, 'new')]);
  assert.strictEqual(await drevix.apply(old, made, patch), true);
  assert.deepStrictEqual(fs.readFileSync(made), fs.readFileSync(path.join(dir, 'new')));
  assert.strictEqual(await drevix.apply(made, made, patch), false);
  put(path.join(dir, 'other'), 300, 3);
  await assert.rejects(drevix.apply(path.join(dir, 'other'), made + '2', patch), (error) => {
    assert.ok(error instanceof Error);
    assert.strictEqual(error.code, drevix.codes.NO_ENTRY);
    assert.strictEqual(error.name, 'no entry');
    assert.match(error.message, /has no entry/);
    return true;
  });
  await assert.rejects(drevix.apply(path.join(dir, 'none'), made, old), { code: drevix.codes.OLD_UNREADABLE });
  await assert.rejects(drevix.apply(), TypeError);
});

function releases(t) {
  const dir = scratch(t);
  const at = (name) => path.join(dir, name);
  execFileSync(minisign, ['-G', '-W', '-p', at('key.pub'), '-s', at('key.sec')], { stdio: 'ignore' });
  for (const sequence of [1, 2]) {
    for (let i = 0; i < 6; ++i) put(at(`v${sequence}/bin/file${i}`), 120000, sequence * 10 + i);
    execFileSync(tool, ['release', '-q', '--product', 'org.example.node', '--name', `${sequence}.0`, '--seq',
      String(sequence), '--sign', at('key.sec'), at(`out${sequence}`), at(`v${sequence}`)]);
  }
  const options = (release, more) => ({ source: at(release), folder: at('app'), key: at('key.pub'),
    state: at('state'), ...more });
  const check = (release) => execFileSync(tool, ['check', '-q', '-k', at('key.pub'), at(release), at('app')]);
  return { at, options, check };
}

test('update tells progress and its outcome', { skip: !haveTools }, async (t) => {
  const { at, options, check } = releases(t);
  assert.strictEqual((await drevix.update(options('out1', { dryRun: true }))).outcome, 'planned');
  assert.ok(!fs.existsSync(at('app')));
  const seen = [];
  const done = await drevix.update(options('out1'), (progress) => seen.push(progress));
  assert.deepStrictEqual(done, { outcome: 'installed', warnings: [] });
  assert.ok(seen.length > 0);
  const last = seen[seen.length - 1];
  assert.ok(last.fetchedBytes > 0 && last.fetchedBytes === last.plannedBytes, JSON.stringify(last));
  assert.strictEqual(last.totalPaths, 8);
  check('out1');
  assert.strictEqual((await drevix.update(options('out1'))).outcome, 'up-to-date');
  assert.strictEqual((await drevix.update(options('out2'))).outcome, 'updated');
  check('out2');
  await assert.rejects(drevix.update(options('out1')), { code: drevix.codes.ROLLED_BACK, name: 'release rolled back' });
  await assert.rejects(drevix.update({ source: at('out2'), folder: at('app') }), TypeError);
});

test('an aborted update leaves the folder old or new, and the next run finishes it', { skip: !haveTools },
  async (t) => {
    const { options, check } = releases(t);
    await drevix.update(options('out1'));
    const before = new AbortController();
    before.abort();
    await assert.rejects(drevix.update(options('out2', { signal: before.signal })),
      { code: drevix.codes.CANCELLED, name: 'cancelled' });
    check('out1');
    // Aborted from the first progress that reaches this thread: the worker
    // may have finished meanwhile, but the folder is one release or the other.
    const during = new AbortController();
    try {
      await drevix.update(options('out2', { signal: during.signal }), () => during.abort());
      check('out2');
    } catch (error) {
      assert.strictEqual(error.code, drevix.codes.CANCELLED);
      check('out1');
    }
    assert.ok((await drevix.update(options('out2'))).outcome !== 'planned');
    check('out2');
  });

test('two folders update at once', { skip: !haveTools }, async (t) => {
  const { at, options, check } = releases(t);
  const runs = ['one', 'two'].map((name) => drevix.update(options('out2', { folder: at(name) })));
  for (const done of await Promise.all(runs)) assert.strictEqual(done.outcome, 'installed');
});
