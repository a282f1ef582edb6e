'use strict';
// The class OstrelClient as the module exports it: its properties, and that JavaScript cannot make an
// instance of it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { root } = require('./support');

const { OstrelClient } = require(root);

// Every instance method the class may have, in ascending byte order.
const INSTANCE_METHODS = [
  'checkAccess', 'checkin', 'checkinAll', 'checkout', 'close', 'closeDirectory', 'create', 'getAttributes',
  'getExtendedAttribute', 'listDelegations', 'listExtendedAttributes', 'listImmutableSubtrees', 'lookupInode',
  'openDirectory', 'openFile', 'readDirectory', 'readInode', 'readlink', 'releaseFile', 'rename', 'setImmutable',
  'setMutable', 'setattr', 'sync', 'unlink', 'writeData',
];

test('the module exports exactly OstrelClient, initLogging and MAXIMUM_READ_SIZE', async () => {
  const addon = require(root);
  assert.deepEqual(Object.keys(addon).sort(), ['MAXIMUM_READ_SIZE', 'OstrelClient', 'initLogging']);
  assert.equal(OstrelClient.name, 'OstrelClient');
  const esm = await import(path.join(root, 'index.mjs'));
  assert.equal(esm.OstrelClient, OstrelClient);
});

test('the prototype lists its instance methods in byte order, writable and configurable', () => {
  const names = Object.keys(OstrelClient.prototype);
  assert.deepEqual(names, INSTANCE_METHODS.filter((name) => names.includes(name)));
  for (const name of ['checkAccess', 'checkinAll', 'getAttributes', 'listDelegations', 'listImmutableSubtrees',
    'lookupInode', 'sync']) {
    assert.ok(names.includes(name), name);
  }
  for (const name of names) {
    const descriptor = Object.getOwnPropertyDescriptor(OstrelClient.prototype, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, true, true], name);
  }
  assert.deepEqual(Object.getOwnPropertyNames(OstrelClient.prototype).filter((name) => name !== 'constructor').sort(),
    [...names].sort());
});

test('connect and connectDirect are static, neither enumerable, writable nor configurable', () => {
  for (const name of ['connect', 'connectDirect']) {
    const descriptor = Object.getOwnPropertyDescriptor(OstrelClient, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, false, false], name);
    assert.equal(Object.getOwnPropertyDescriptor(OstrelClient.prototype, name), undefined);
    assert.throws(() => { 'use strict'; OstrelClient[name] = () => {}; }, TypeError);
  }
  assert.ok(!Object.keys(OstrelClient).includes('connect'));
});

test('JavaScript cannot make an instance: new and a plain call both throw a plain error naming the factories', () => {
  for (const make of [() => new OstrelClient(), () => OstrelClient(), () => Reflect.construct(OstrelClient, [])]) {
    assert.throws(make, (error) => {
      assert.equal(error.message, 'Class contains no `constructor`, can not new it! Make a client with ' +
        '`OstrelClient.connect` or `OstrelClient.connectDirect`.');
      assert.equal(error.code, undefined);
      return true;
    });
  }
});

test('an object that is no client is refused by every instance method, before any Promise', () => {
  // The class's methods accept only receivers made from the class, which JavaScript cannot make: the
  // engine refuses any other before the method runs.
  const impostors = [{}, Object.create(OstrelClient.prototype), OstrelClient];
  for (const self of impostors) {
    for (const name of Object.keys(OstrelClient.prototype)) {
      assert.throws(() => OstrelClient.prototype[name].call(self, 1, 0), { name: 'TypeError', message: 'Illegal invocation' },
        name);
    }
  }
});
