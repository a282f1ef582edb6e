// Types of the native add-on: the class OstrelClient, its records, initLogging and MAXIMUM_READ_SIZE.
// Every asynchronous method returns a Promise whose rejection is an Error with a `code` ("GenericFailure"
// for a file-system error, whose name and text are the message); a bad argument throws at once instead,
// with the conversion's code ("NumberExpected", "StringExpected", "BooleanExpected", "InvalidArg", ...).

/** An error thrown or rejected by the add-on. */
export interface OstrelError extends Error {
  /** The failure's class: "GenericFailure" for every file-system error, else a Node-API status name. */
  code: string;
}

/** The caller's identity for permission checks. */
export interface UnixUser {
  uid: number;
  gid: number;
}

/** The trailing `options` of most methods. */
export interface OperationOptions {
  /** The caller; absent: permission checks are off (`setattr` requires one). */
  user?: UnixUser;
}

/** The options of `checkout`. */
export interface CheckoutOptions {
  /** @default false */
  force?: boolean;
  /** The caller; absent: no caller identity. */
  user?: UnixUser;
}

/** The argument of `connect`: a disk reached through the service's mount server. */
export interface SimpleConnectionConfig {
  /** "provider-region" (e.g. "aws-us-east-1") or an environment text; named in errors even when `serverAddress` is given. */
  region: string;
  /** A disk id ("dsk-" and hex digits) or "<account_id>/<disk_name>". */
  diskName: string;
  /** The token sent to the mount server; absent: no token. */
  authToken?: string;
  /** The region of the identity service; absent: none given. */
  stsRegion?: string;
  /** Sets the process logger up once with this level; absent: logging is not set up by this call. */
  logLevel?: string;
  /** The mount server's "host:port"; absent: the region's mount server. */
  serverAddress?: string;
  /** Plain TCP to the mount server and no TLS name for the data servers. @default false */
  insecure?: boolean;
}

/** The argument of `connectDirect`: one data server, without region, authentication or TLS. */
export interface DirectConnectionConfig {
  /** "ip:port", "[ipv6]:port" or "host:port" (the first address the name resolves to). */
  serverAddress: string;
  /** @default 0 */
  fileSystemId?: number;
  /** Sets the process logger up once with this level; absent: logging is not set up by this call. */
  logLevel?: string;
}

/** The changes of `setattr`: each property present is a change, each absent one is left as it is. */
export interface SetAttrAttributes {
  mode?: number;
  uid?: number;
  gid?: number;
  /** New size in bytes. */
  size?: number;
  /** Whole milliseconds since the Unix epoch. */
  atimeMs?: number;
  /** Whole milliseconds since the Unix epoch. */
  mtimeMs?: number;
  /** Whole milliseconds since the Unix epoch. */
  ctimeMs?: number;
}

export type InodeType = 'File' | 'Directory' | 'Symlink' | 'BlockDevice' | 'CharacterDevice' | 'Fifo' | 'Socket';

/** The argument of `create`. */
export interface CreateInodeParams {
  inodeType: InodeType;
  /** A 16-bit owner. */
  uid: number;
  /** A 16-bit group. */
  gid: number;
  /** Permission bits. */
  mode: number;
  /** Device number of a device node; absent: none. */
  rdev?: number;
  /** Target of a symbolic link; absent: none. */
  symlinkTarget?: string;
}

/** An inode's attributes; times are whole milliseconds since the Unix epoch (0 for a time before it). */
export interface InodeAttributes {
  inodeId: number;
  inodeType: InodeType;
  size: number;
  uid: number;
  gid: number;
  mode: number;
  nlink: number;
  ctimeMs: number;
  atimeMs: number;
  mtimeMs: number;
  btimeMs: number;
  /** Set only when the inode has a device number. */
  rdev?: number;
  /** Set only when the inode is a symbolic link with a target. */
  symlinkTarget?: string;
}

/** The result of `lookupInode` when the name exists. */
export interface LookupResponse {
  inodeId: number;
  attributes: InodeAttributes;
}

/** The result of `create`. */
export interface CreateResult {
  inodeId: number;
  attributes: InodeAttributes;
}

/** One entry of a directory page. */
export interface DirectoryEntry {
  /** The name's bytes read as UTF-8, invalid sequences replaced by U+FFFD. */
  name: string;
  inodeId: number;
  /** "Unknown" when the entry carries no attributes. */
  inodeType: InodeType | 'Unknown';
}

/** The result of `readDirectory`. */
export interface DirectoryPage {
  entries: DirectoryEntry[];
  /** The cursor of the next page; not set on the page that reaches the end of the listing. */
  nextCursor?: string;
}

export type DelegationState = 'Pending' | 'Active' | 'Removing' | 'CheckinInProgress';

/** An element of the result of `listDelegations`. */
export interface DelegationInfo {
  inodeId: number;
  state: DelegationState;
}

/** The result of `openFile`. */
export interface OpenFileResult {
  fileHandle: number;
  /** Whether opening took a delegation by checkout, which `releaseFile` checks in again. */
  needsCheckin: boolean;
}

/**
 * A client of one disk. Made only by `connect` and `connectDirect`: `new OstrelClient()` throws. Its
 * native side is released when JavaScript no longer reaches it and no call is in flight.
 */
export declare class OstrelClient {
  private constructor();

  /** Connects through the mount server: authenticates, then reaches the disk's data servers. */
  static connect(config: SimpleConnectionConfig): Promise<OstrelClient>;
  /** Connects to one data server directly. */
  static connectDirect(config: DirectConnectionConfig): Promise<OstrelClient>;

  checkAccess(inode: number, mask: number, options?: OperationOptions | null): Promise<void>;
  checkin(inode: number, options?: OperationOptions | null): Promise<void>;
  /** Checks in every delegation of the client at the server; the count the server reports. */
  checkinAll(): Promise<number>;
  checkout(inode: number, options?: CheckoutOptions | null): Promise<void>;
  /** Syncs, then checks in every delegation; the count checked in. The client stays usable. */
  close(): Promise<number>;
  /** Completes at once; throws when the handle is not open. */
  closeDirectory(inode: number, handle: number): void;
  create(parent: number, name: string, params: CreateInodeParams, options?: OperationOptions | null): Promise<CreateResult>;
  getAttributes(inode: number, options?: OperationOptions | null): Promise<InodeAttributes>;
  /** The attribute's value, or null when the inode has no such attribute. */
  getExtendedAttribute(inode: number, name: string, options?: OperationOptions | null): Promise<Buffer | null>;
  /** Completes at once: the delegations this client holds. */
  listDelegations(): DelegationInfo[];
  listExtendedAttributes(inode: number, options?: OperationOptions | null): Promise<string[]>;
  /** The inode ids of the disk's immutable subtrees. */
  listImmutableSubtrees(): Promise<number[]>;
  /** The inode that the name refers to, or null when the name does not exist. */
  lookupInode(parent: number, name: string, options?: OperationOptions | null): Promise<LookupResponse | null>;
  /** A directory handle for `readDirectory` and `closeDirectory`. */
  openDirectory(inode: number, options?: OperationOptions | null): Promise<number>;
  openFile(inode: number, flags: number, options?: OperationOptions | null): Promise<OpenFileResult>;
  /** A page of at most `limit` entries, from `cursor` (a previous page's `nextCursor`) or the start. */
  readDirectory(inode: number, handle: number, limit: number, cursor?: string | null,
                options?: OperationOptions | null): Promise<DirectoryPage>;
  /** At most `length` bytes from `offset`; a range past the end of the file reads short. */
  readInode(inode: number, offset: number, length: number, options?: OperationOptions | null): Promise<Buffer>;
  readlink(inode: number, options?: OperationOptions | null): Promise<string>;
  releaseFile(inode: number, fileHandle: number, options?: OperationOptions | null): Promise<void>;
  rename(parent: number, name: string, newParent: number, newName: string, options?: OperationOptions | null): Promise<void>;
  setImmutable(inode: number): Promise<void>;
  setMutable(inode: number): Promise<void>;
  /** Applies the changes; `options.user` is required. */
  setattr(inode: number, attrs: SetAttrAttributes, options?: OperationOptions | null): Promise<InodeAttributes>;
  /** Commits every pending change. */
  sync(): Promise<void>;
  unlink(parent: number, name: string, options?: OperationOptions | null): Promise<void>;
  /** Records the bytes as a pending change; `sync` (or the next periodic flush) commits it. */
  writeData(inode: number, offset: number, data: Buffer, options?: OperationOptions | null): Promise<void>;
}

/**
 * Sets the process logger up once, writing to standard error; `level` (default "warn") is a level or a
 * filter such as "warn,ostrel_client=debug". OSTREL_LOG and OSTREL_LOG_STYLE take precedence. Later
 * calls, and later connects with a `logLevel`, change nothing.
 */
export declare function initLogging(level?: string | null): void;

/** The longest read that is sent to a server: 1048576 bytes. */
export declare const MAXIMUM_READ_SIZE: number;
