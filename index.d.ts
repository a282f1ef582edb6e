/// <reference types="node" />
// Types of the native add-on: the class OstrelClient, its records, initLogging and MAXIMUM_READ_SIZE. They
// use Node.js's `Buffer`: a project that compiles them needs `@types/node`.
//
// Inodes are named by number: the root directory is inode 1, every other id comes from `lookupInode`,
// `create` or a directory listing. Ids and handles are integers from 0 to 2^53 - 1; uid, gid, mode, masks,
// flags and lengths integers from 0 to 2^32 - 1; every other number (offsets, sizes, times, rdev, limits,
// fileSystemId) an integer from -2^63 to 2^63 - 1. A number that is not an integer, or lies outside its
// range, throws (code "InvalidArg", the message naming the field and the value). The client makes the root's
// attributes itself when it connects (a directory of 4096 bytes, mode 0o755, uid and gid 0, times of the
// connect) and never asks the server for them: `getAttributes(1)` and `openDirectory(1)` answer without a
// request, even when no server answers, and the permission checks of calls on the root use those attributes.
//
// Every asynchronous method returns a Promise. A file-system error rejects it with an Error whose `code` is
// "GenericFailure" and whose message is the error's name ("NoSuchFile", "ReadOnly", ...), followed by its
// text in parentheses for the five kinds that carry one, ConnectionError, ServerError, UserError,
// GenericFailure and SystemError: `ServerError("...")`. Each method's comment names the kinds its own rules
// give; a call that asks the server may also reject with what the server answers (`ServerError(...)`,
// `Timeout`, ...), and a change made after a commit of this client has failed rejects with
// `GenericFailure("Filesystem is FAILED: ...")`. A bad argument throws at once instead, before anything is
// sent: a value of the wrong type with the conversion's code ("NumberExpected", "StringExpected",
// "BooleanExpected", ...), a missing required property and a number refused as above with "InvalidArg". A
// value that passes those checks but that the method or the file system refuses rejects the Promise: a
// negative offset or size, a mask or flags with other bits (InvalidArguments), and what `setattr` and
// `create` refuse with code "InvalidArg". A call against a server that cannot be reached, or that has gone
// away, is retried without a limit: its Promise stays pending. A call in flight keeps the process alive, so
// such a call keeps it from ending by itself.
//
// Delegations: this client changes a part of the name space only under a delegation that covers it, a
// grant of the server checked out with `checkout` (of the inode or of a directory above it) and given back
// with `checkin`. `openFile` with the write bit checks out the file by itself when nothing covers it.
// Without one, a change that needs it rejects with "ReadOnly". The server also gives each client a
// directory of its own, with its delegation, when the client first reaches it: files that this client
// unlinks while they are open wait there for their last release.
//
// Pending writes: `writeData`, `setattr`, `create`, `unlink` and `rename` under a delegation change the
// client's cache and resolve before the server has the change. The client commits pending changes about a
// second later, on `sync`, `close` and `checkin`; a process that ends before then loses them silently,
// and a commit that the server refuses leaves the client failed (see above).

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
  /**
   * The caller, whose uid and gid the inode's mode bits are checked against (uid 0 is root); absent: no
   * permission check.
   */
  user?: UnixUser;
}

/** The options of `checkout`. */
export interface CheckoutOptions {
  /**
   * Take the delegation even when another client holds one over the inode, as after a process that
   * held it ended without checking it in. @default false
   */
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
  /**
   * The token sent to the mount server; absent: the client proves its cloud identity instead, with a
   * request to the identity service signed in that service's region (`stsRegion`).
   */
  authToken?: string;
  /**
   * The region of the identity service, which signs the identity proof sent when there is no `authToken`;
   * absent: `AWS_REGION`, else `AWS_DEFAULT_REGION`, else the `region` of the profile `AWS_PROFILE`
   * (default "default") in the shared files `AWS_CONFIG_FILE` (default `~/.aws/config`) and
   * `AWS_SHARED_CREDENTIALS_FILE` (default `~/.aws/credentials`), else the instance metadata service
   * (unless `AWS_EC2_METADATA_DISABLED` is "true"). `region` does not give it: without any of these,
   * `connect` without `authToken` rejects with "Unable to determine the correct AWS region for pre-signing
   * STS requests."
   */
  stsRegion?: string;
  /**
   * Sets the process logger up, once per process, with this level, as `initLogging` does; absent: logging
   * is not set up by this call.
   */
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
  /**
   * Sets the process logger up, once per process, with this level, as `initLogging` does; absent: logging
   * is not set up by this call.
   */
  logLevel?: string;
}

/** The changes of `setattr`: each property present is a change, each absent one is left as it is. */
export interface SetAttrAttributes {
  /** New permission bits (up to 0o7777). */
  mode?: number;
  /** New owner (up to 65535); root only. */
  uid?: number;
  /** New group (up to 65535). */
  gid?: number;
  /** New size in bytes of a regular file: it is cut or grows with zeros. */
  size?: number;
  /** Whole milliseconds since the Unix epoch; -1: now. */
  atimeMs?: number;
  /** Whole milliseconds since the Unix epoch; -1: now. */
  mtimeMs?: number;
  /** Whole milliseconds since the Unix epoch. */
  ctimeMs?: number;
}

export type InodeType = 'File' | 'Directory' | 'Symlink' | 'BlockDevice' | 'CharacterDevice' | 'Fifo' | 'Socket';

/** The argument of `create`. */
export interface CreateInodeParams {
  inodeType: InodeType;
  /** Owner, up to 65535. */
  uid: number;
  /** Group, up to 65535. */
  gid: number;
  /** Permission bits, up to 0o7777. */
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
  /** Whether opening checked the file's delegation out, which `releaseFile` of the last write handle checks in. */
  needsCheckin: boolean;
}

/**
 * A client of one disk. Made only by `connect` and `connectDirect`: `new OstrelClient()` throws. Its
 * native side is released when JavaScript no longer reaches it and no call is in flight, without a sync:
 * call `close` (or `sync`) first, or pending changes are lost.
 */
export declare class OstrelClient {
  private constructor();

  /**
   * Connects through the mount server: authenticates, then reaches the disk's data servers. Retries the
   * mount server until it answers; rejects with "InvalidArg" for a bad region or disk name, and with
   * "Authentication failed: ..." (code "GenericFailure") when the mount server refuses.
   */
  static connect(config: SimpleConnectionConfig): Promise<OstrelClient>;
  /**
   * Connects to one data server directly; nothing is sent before the first call. Rejects with "InvalidArg"
   * when the address does not resolve.
   */
  static connectDirect(config: DirectConnectionConfig): Promise<OstrelClient>;

  /**
   * Whether the caller may access the inode by its mode bits alone: `mask` is 4 (read), 2 (write), 1
   * (execute or search) or a sum of them, and every bit asked must be granted. Asks for no delegation.
   * Rejects with InsufficientPermissions, InvalidArguments (any other bit), NoSuchFile.
   */
  checkAccess(inode: number, mask: number, options?: OperationOptions | null): Promise<void>;
  /**
   * Commits the changes under the inode's delegation, then gives the delegation back to the server; while
   * `checkinAll` or `close` holds the delegation, it resolves once that has given it back (or, when that
   * fails, checks it in itself). Rejects with DelegationConflict when this client has no active delegation
   * of the inode (never checked out, or a checkin under way), and with the errors of the commit.
   */
  checkin(inode: number, options?: OperationOptions | null): Promise<void>;
  /**
   * Commits every pending change, then gives every delegation of this client back at the server; resolves
   * with the count the server reports, which includes the client's own directory. The client then checks
   * its own directory out again (files unlinked while open move there), so `listDelegations` lists that
   * one alone. Before and after, it removes the files whose releases owed their removal (see
   * `releaseFile`). While it runs, a `writeData`, `setattr`, `unlink` or `rename` under any delegation of
   * this client rejects with ReadOnly, a `create` goes to the server at once, a `checkout` of a delegation
   * not yet held waits until it has ended, and a `checkin` of a delegation it holds resolves once that
   * delegation is given back; one runs at a time. Rejects with the errors of the commit or of the server's
   * answer, and then the delegations stay this client's.
   */
  checkinAll(): Promise<number>;
  /**
   * Checks out the delegation of the inode's subtree, which lets this client change it (write, set
   * attributes, create, unlink, rename) and commit later; resolves at once when this client holds it.
   * Rejects with DelegationConflict when another client holds a delegation over it (`force` takes it),
   * ImmutableSubtreeConflict under an immutable subtree, NoSuchFile.
   */
  checkout(inode: number, options?: CheckoutOptions | null): Promise<void>;
  /**
   * What `checkinAll` does: commits every pending change, then checks in every delegation of this client at
   * the server, then checks the client's own directory out again, one more round trip; resolves with the
   * count checked in. While it runs, other calls meet what `checkinAll` says. Releases nothing: the client
   * stays usable. Call it before the program ends. Rejects
   * on a failed client (a commit refused) with `GenericFailure("Filesystem is FAILED: ...")`, checking
   * nothing in, and with the errors of the commit or of the server's answer; against a server that has
   * gone away it never settles, as no call does.
   */
  close(): Promise<number>;
  /** Closes a handle of `openDirectory` at once; throws BadFileHandle (code "GenericFailure") when it is not open. */
  closeDirectory(inode: number, handle: number): void;
  /**
   * Creates an entry `name` in the directory `parent`. Under a delegation of this client over the parent
   * it is made in the cache and committed later; otherwise the server makes it at once. With a user, needs
   * write permission on the parent. Rejects with FileExists, NoSuchFile, NotDirectory, InvalidArguments
   * (a name that is empty, ".", "..", or holds "/"), InsufficientPermissions, DelegationConflict (another
   * client's delegation covers the parent); an unknown `inodeType`, a uid or gid above 65535 or a mode above
   * 0o7777 rejects with code "InvalidArg".
   */
  create(parent: number, name: string, params: CreateInodeParams, options?: OperationOptions | null): Promise<CreateResult>;
  /**
   * The inode's attributes, from the cache (kept up to 30 s) or the server; the root's (inode 1) always
   * from the client, which made them at the connect. Needs no delegation and no permission. Rejects with
   * NoSuchFile.
   */
  getAttributes(inode: number, options?: OperationOptions | null): Promise<InodeAttributes>;
  /**
   * The value of the extended attribute `name`, or null when the inode has no such attribute. With a user,
   * needs read permission. Rejects with AttributeTooLong (a name too long), InsufficientPermissions,
   * NoSuchFile.
   */
  getExtendedAttribute(inode: number, name: string, options?: OperationOptions | null): Promise<Buffer | null>;
  /**
   * Completes at once: the delegations this client holds, as it records them, the client's own directory
   * among them once the client has reached the server.
   */
  listDelegations(): DelegationInfo[];
  /**
   * The names of the inode's extended attributes. With a user, needs read permission. Rejects with
   * InsufficientPermissions, NoSuchFile.
   */
  listExtendedAttributes(inode: number, options?: OperationOptions | null): Promise<string[]>;
  /** The inode ids of the disk's immutable subtrees. */
  listImmutableSubtrees(): Promise<number[]>;
  /**
   * The inode that `name` in the directory `parent` refers to, or null when the name does not exist. With
   * a user, needs search (execute) permission on the parent. Rejects with InsufficientPermissions,
   * NotDirectory, NoSuchFile (the parent), InvalidArguments (a bad name).
   */
  lookupInode(parent: number, name: string, options?: OperationOptions | null): Promise<LookupResponse | null>;
  /**
   * A directory handle for `readDirectory`, closed with `closeDirectory`; for the root (inode 1) without
   * asking the server. With a user, needs read permission. Rejects with NotDirectory,
   * InsufficientPermissions, NoSuchFile.
   */
  openDirectory(inode: number, options?: OperationOptions | null): Promise<number>;
  /**
   * Opens a file; `flags` is 4 (read), 2 (write), 1 (execute) or a sum of them (6: read and write), and
   * with a user every bit must be granted by the mode. Opening with the write bit checks the file's
   * delegation out when none of this client covers it (`needsCheckin`), which `writeData` and `setattr`
   * need; releasing the last write handle checks it in again. Rejects with InsufficientPermissions,
   * InvalidArguments (other bits), NoSuchFile, DelegationConflict (another client holds the delegation),
   * ImmutableSubtreeConflict.
   */
  openFile(inode: number, flags: number, options?: OperationOptions | null): Promise<OpenFileResult>;
  /**
   * A page of at most `limit` entries of an open directory, from `cursor` (a previous page's `nextCursor`)
   * or, without one, from the start of a new snapshot of the directory; the page that reaches the end has
   * no `nextCursor`. A `limit` of 0 gives an empty page whose `nextCursor` is the same position, so a loop
   * until `nextCursor` is undefined never ends with it; a negative `limit` means no limit (from the start
   * only). Rejects with BadFileHandle (a handle not open on the inode), InvalidArguments (a bad cursor, or
   * a cursor on a handle that has not read a first page).
   */
  readDirectory(inode: number, handle: number, limit: number, cursor?: string | null,
                options?: OperationOptions | null): Promise<DirectoryPage>;
  /**
   * At most `length` bytes from `offset`, through the cache, including this client's pending writes; a
   * range past the end of the file reads short. Needs no delegation; with a user, read permission. Rejects
   * with CannotReadNonFile, InsufficientPermissions, NoSuchFile, InvalidArguments (a negative offset, or
   * more than `MAXIMUM_READ_SIZE` bytes that the cache does not hold).
   */
  readInode(inode: number, offset: number, length: number, options?: OperationOptions | null): Promise<Buffer>;
  /**
   * The target of a symbolic link. With a user, needs read permission. Rejects with InvalidArguments (not
   * a symbolic link), InsufficientPermissions, NoSuchFile.
   */
  readlink(inode: number, options?: OperationOptions | null): Promise<string>;
  /**
   * Closes a handle of `openFile`. Closing the last write handle of an open that checked out checks the
   * delegation in, which commits the file's pending writes; when `checkinAll` or `close` has given that
   * delegation back already, or gives it back meanwhile, nothing is left to check in. Closing the last
   * handle of a file unlinked while open removes the file from the client's own directory. Rejects with
   * BadFileHandle (the inode has no open handle), with the errors of that checkin, and with the errors of
   * that removal (DelegationConflict when the client's own directory cannot be checked out, say): the
   * handle is closed all the same, and the removal is owed to the next `sync`, `checkinAll` or `close`.
   */
  releaseFile(inode: number, fileHandle: number, options?: OperationOptions | null): Promise<void>;
  /**
   * Moves the entry `name` of `parent` to `newName` in `newParent`, replacing what is there. Needs a
   * delegation of this client over both directories (`checkout`), and with a user write permission on
   * both; pending until committed. Rejects with ReadOnly (no delegation), NoSuchFile, DirectoryNotEmpty (it
   * would replace a directory that is not empty), IsADirectory, NotDirectory, InvalidArguments (a bad name,
   * or a directory moved into itself), InsufficientPermissions.
   */
  rename(parent: number, name: string, newParent: number, newName: string, options?: OperationOptions | null): Promise<void>;
  /**
   * Marks the subtree immutable at the server and lets this client read immutable data from read
   * endpoints. Rejects with DelegationConflict (a delegation lies over or under it), NoSuchFile.
   */
  setImmutable(inode: number): Promise<void>;
  /** Marks the subtree mutable again at the server. */
  setMutable(inode: number): Promise<void>;
  /**
   * Applies the changes and resolves with the new attributes; pending until committed. Needs
   * `options.user` (without it the Promise rejects with code "InvalidArg") and a delegation of this client
   * over the inode (`checkout`, or `openFile` with the write bit). Unless the user is root (uid 0), only
   * the owner sets the mode or given times, the owner cannot give the inode away and may change its group
   * only to the user's own, and a size or a time of now needs write permission. Rejects with ReadOnly (no
   * delegation), AttributeUpdateNotPermitted, InsufficientPermissions, IsADirectory (a size for a
   * directory), InvalidArguments (a size for anything else that is not a file, or too large or negative),
   * NoSuchFile; a uid or gid above 65535 or a mode above 0o7777 rejects with code "InvalidArg".
   */
  setattr(inode: number, attrs: SetAttrAttributes, options: { user: UnixUser }): Promise<InodeAttributes>;
  /**
   * Commits every pending change of this client; resolved, the server has them. First it removes the files
   * whose releases owed their removal (see `releaseFile`); a removal that fails again is only logged, and
   * stays owed to the next `sync`, `checkinAll` or `close`.
   */
  sync(): Promise<void>;
  /**
   * Removes the entry `name` of `parent` (a directory only when empty). Needs a delegation of this client
   * over `parent` (`checkout`), and with a user write permission on it; pending until committed. A file
   * that this client has open moves into the client's own directory instead, and goes when its last handle
   * is released; that move needs the delegation of the client's own directory, which the unlink checks out
   * by itself (without `force`) when this client does not hold it. Rejects with ReadOnly (no delegation),
   * NoSuchFile, DirectoryNotEmpty, InvalidArguments (a bad name), InsufficientPermissions, and with the
   * errors of that checkout (DelegationConflict when another client holds a delegation over the client's
   * own directory).
   */
  unlink(parent: number, name: string, options?: OperationOptions | null): Promise<void>;
  /**
   * Writes the bytes of `data` (a Buffer, any typed array or a DataView, copied at the call) at `offset`.
   * Needs a delegation of this client over the file: open it with the write bit first (`openFile`); with
   * a user, also write permission. The write is pending: it resolves once the bytes are in this client's
   * cache, before the server has them, and `sync` (or `close`, a checkin, or the flush about a second
   * later) commits it; a process that ends first loses it. Rejects with ReadOnly (no delegation),
   * InsufficientPermissions, `ServerError("Cannot write to non-file inode type (...)")`, NoSuchFile,
   * InvalidArguments (a negative offset).
   */
  writeData(inode: number, offset: number, data: ArrayBufferView, options?: OperationOptions | null): Promise<void>;
}

/**
 * Sets the process logger up once, writing to standard error; `level` (default "warn") is a level or a
 * filter such as "warn,ostrel_client=debug". OSTREL_LOG and OSTREL_LOG_STYLE take precedence. Later
 * calls, and later connects with a `logLevel`, change nothing; nothing turns logging off again.
 */
export declare function initLogging(level?: string | null): void;

/** The longest read that is sent to a server: 1048576 bytes. */
export declare const MAXIMUM_READ_SIZE: number;
