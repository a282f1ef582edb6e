// The ES-module face of the add-on. Node.js finds the named exports of a CommonJS module by reading its
// source, and index.js hands over a native module that no source names, so the names are written here;
// tests/js/package.test.js fails when they differ from the loaded add-on's keys. The default export is
// the add-on itself.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const addon = require('./index.js');

export const { initLogging, MAXIMUM_READ_SIZE, OstrelClient } = addon;
export default addon;
