import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const addon = require('./index.js');

export const { initLogging, MAXIMUM_READ_SIZE, OstrelClient } = addon;
export default addon;
