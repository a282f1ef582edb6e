// Compiled with `tsc --noEmit` by tests/js/types.test.js: what a CommonJS user of the package writes.
import ostrel = require('ostrel-node');

const size: number = ostrel.MAXIMUM_READ_SIZE;
ostrel.initLogging('info');

async function use(): Promise<number> {
  const client: ostrel.OstrelClient = await ostrel.OstrelClient.connectDirect({ serverAddress: '127.0.0.1:9000', fileSystemId: 7 });
  const attributes: ostrel.InodeAttributes = await client.getAttributes(1);
  // @ts-expect-error a CommonJS require has no default export
  void ostrel.default;
  return attributes.size;
}

void [size, use];
