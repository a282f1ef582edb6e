// Compiled with `tsc --noEmit` by tests/js/types.test.js: what an ES-module user of the package writes,
// and what the types must refuse.
import addon, { OstrelClient, initLogging, MAXIMUM_READ_SIZE } from 'ostrel-node';
import type {
  CreateResult, DelegationInfo, DirectoryPage, InodeAttributes, LookupResponse, OpenFileResult, OstrelError,
} from 'ostrel-node';

const size: number = MAXIMUM_READ_SIZE;
initLogging();
initLogging(null);
initLogging('debug');
const sameClass: typeof OstrelClient = addon.OstrelClient;

// @ts-expect-error the class has no public constructor
new OstrelClient();
// @ts-expect-error the level is text
initLogging(42);

async function use(): Promise<void> {
  const client = await OstrelClient.connectDirect({ serverAddress: '127.0.0.1:9000' });
  await OstrelClient.connect({ region: 'aws-us-east-1', diskName: 'account/disk', authToken: 't', insecure: true });
  // @ts-expect-error diskName is required
  await OstrelClient.connect({ region: 'aws-us-east-1' });
  const user = { user: { uid: 1000, gid: 1000 } };

  const root: InodeAttributes = await client.getAttributes(1, user);
  const found: LookupResponse | null = await client.lookupInode(1, 'a.txt', null);
  const made: CreateResult = await client.create(1, 'b', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 });
  // @ts-expect-error an inode type is one of the seven names
  await client.create(1, 'c', { inodeType: 'Pipe', uid: 0, gid: 0, mode: 0o644 });
  await client.writeData(made.inodeId, 0, Buffer.from('hello'), user);
  const bytes: Buffer = await client.readInode(made.inodeId, 0, 5);
  const opened: OpenFileResult = await client.openFile(made.inodeId, 0);
  await client.releaseFile(made.inodeId, opened.fileHandle);
  const handle: number = await client.openDirectory(1);
  const page: DirectoryPage = await client.readDirectory(1, handle, 100, page0Cursor(), user);
  const more: string | undefined = page.nextCursor;
  client.closeDirectory(1, handle);
  const target: string = await client.readlink(3);
  const value: Buffer | null = await client.getExtendedAttribute(1, 'user.a');
  const names: string[] = await client.listExtendedAttributes(1);
  await client.checkAccess(1, 4);
  const changed: InodeAttributes = await client.setattr(1, { mode: 0o700, mtimeMs: Date.now() }, user);
  await client.rename(1, 'b', 1, 'c');
  await client.unlink(1, 'c');
  await client.checkout(1, { force: true });
  await client.checkin(1);
  await client.setImmutable(1);
  await client.setMutable(1);
  const subtrees: number[] = await client.listImmutableSubtrees();
  const delegations: DelegationInfo[] = client.listDelegations();
  const state: 'Pending' | 'Active' | 'Removing' | 'CheckinInProgress' = delegations[0].state;
  await client.sync();
  const checkedIn: number = await client.checkinAll();
  const closed: number = await client.close();
  // @ts-expect-error an inode id is a number
  await client.getAttributes('1');
  void [root, found, bytes, more, target, value, names, changed, subtrees, state, checkedIn, closed];
}

function page0Cursor(): string | undefined {
  return undefined;
}

function code(error: unknown): string | undefined {
  return (error as OstrelError).code;
}

void [size, sameClass, use, code];
