'use strict';
// The clock addon as a Node helper sees it: node --test, with TICKWELL_ADDON naming the build.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');

const addon = require(process.env.TICKWELL_ADDON);
const failure =
  'Dudodozo could not check whether this request is still current. Reconnect your AI tool and try again.';

test('a reading is a BigInt on the boot-time clock, and never decreases', () => {
  const first = addon.continuousNanoseconds();
  assert.strictEqual(typeof first, 'bigint');
  let previous = first;
  for (let i = 0; i < 1000; i++) {
    const next = addon.continuousNanoseconds();
    assert.ok(next >= previous, `${next} after ${previous}`);
    previous = next;
  }
  // /proc/uptime counts the same clock, in seconds with two decimals.
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const seconds = Number(addon.continuousNanoseconds()) / 1e9;
  assert.ok(Math.abs(seconds - uptime) < 1, `${seconds} s against uptime ${uptime} s`);
});

test('any argument, undefined included, is refused with the one message', () => {
  for (const args of [[0], [undefined], [1n, 2n], [null]]) {
    assert.throws(() => addon.continuousNanoseconds(...args), (error) => {
      assert.ok(error instanceof Error);
      assert.strictEqual(error.message, failure);
      assert.strictEqual(error.code, undefined);
      return true;
    });
  }
});

test('the exports are two frozen, enumerable, read-only properties in order', () => {
  assert.deepStrictEqual(Object.keys(addon), ['continuousNanoseconds', 'clockDomain']);
  assert.strictEqual(addon.clockDomain, 'mach_continuous_time_ns_v1');
  assert.ok(Object.isFrozen(addon));
  for (const key of ['continuousNanoseconds', 'clockDomain']) {
    const d = Object.getOwnPropertyDescriptor(addon, key);
    assert.deepStrictEqual([d.enumerable, d.writable, d.configurable], [true, false, false], key);
  }
  assert.throws(() => { addon.clockDomain = 'other'; }, TypeError);
  assert.throws(() => { delete addon.continuousNanoseconds; }, TypeError);
  assert.throws(() => { addon.extra = 1; }, TypeError);
  assert.strictEqual(addon.clockDomain, 'mach_continuous_time_ns_v1');
  assert.strictEqual(typeof addon.continuousNanoseconds, 'function');
  assert.strictEqual(addon.continuousNanoseconds.name, 'continuousNanoseconds');
});
