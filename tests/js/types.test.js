'use strict';
// index.d.ts against the add-on: it compiles in ES-module and CommonJS users' strict projects that have the
// package as a dependency (tests/types), it declares exactly the names the loaded add-on has, and what it
// declares is what the add-on takes and gives.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const ts = require('typescript');
const { root, startDataServer, startMountServer } = require('./support');

const addon = require(root);

// A user's project in a fresh folder, as tests/types describes it: the package's entry files installed as a
// dependency, and @types/node, which the user installs. The package is not a folder above the project, so
// nothing resolves through the repository's own package.json or node_modules.
function userProject(t) {
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-types-'));
  t.after(() => fs.rmSync(app, { recursive: true, force: true }));
  fs.cpSync(path.join(root, 'tests', 'types'), app, { recursive: true });
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const installed = path.join(app, 'node_modules', 'ostrel-node');
  fs.mkdirSync(installed, { recursive: true });
  const entries = ['package.json', manifest.main, manifest.types, ...Object.values(manifest.exports['.'])];
  for (const file of new Set(entries.map(path.normalize))) fs.copyFileSync(path.join(root, file), path.join(installed, file));
  fs.mkdirSync(path.join(app, 'node_modules', '@types'));
  fs.symlinkSync(path.join(root, 'node_modules', '@types', 'node'), path.join(app, 'node_modules', '@types', 'node'), 'dir');
  return app;
}

test('the declarations compile in strict ES-module and CommonJS projects that install the package, and refuse misuse', (t) => {
  const app = userProject(t);
  const host = { ...ts.sys, onUnRecoverableConfigFileDiagnostic: (diagnostic) => assert.fail(diagnostic.messageText) };
  const config = ts.getParsedCommandLineOfConfigFile(path.join(app, 'tsconfig.json'), {}, host);
  const program = ts.createProgram(config.fileNames, config.options);
  const diagnostics = ts.getPreEmitDiagnostics(program).map((diagnostic) => {
    const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, '\n');
    if (!diagnostic.file) return text;
    const { line } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start);
    return `${path.relative(app, diagnostic.file.fileName)}:${line + 1}: ${text}`;
  });
  assert.deepEqual(diagnostics, []);
});

test('the declarations name what the add-on exports, and every method of the class', () => {
  const file = path.join(root, 'index.d.ts');
  // Alone, without any @types package but those it references itself.
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
  const source = program.getSourceFile(file);
  assert.deepEqual(ts.getPreEmitDiagnostics(program, source).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n')), []);
  const checker = program.getTypeChecker();
  const moduleSymbol = checker.getSymbolAtLocation(source);
  const exported = checker.getExportsOfModule(moduleSymbol);
  const values = exported.filter((symbol) => symbol.flags & ts.SymbolFlags.Value).map((symbol) => symbol.name);
  assert.deepEqual(values.sort(), Object.keys(addon).sort());

  const cls = exported.find((symbol) => symbol.name === 'OstrelClient');
  const members = (table) => [...table.values()]
    .filter((symbol) => symbol.flags & ts.SymbolFlags.Method).map((symbol) => symbol.name).sort();
  assert.deepEqual(members(cls.exports), ['connect', 'connectDirect']);
  const { OstrelClient } = addon;
  assert.deepEqual(members(cls.members), Object.keys(OstrelClient.prototype).sort());
  assert.equal(typeof OstrelClient.connect, 'function');
  assert.equal(typeof OstrelClient.connectDirect, 'function');
});

// Every function, method and constant of index.d.ts used with the argument types it declares, checked at
// run time. Each call below is TypeScript and JavaScript at once: the compiler checks it against
// index.d.ts (one marked `refused` must not compile), and the same text then runs against the test
// servers, in order, on what the calls before it kept in `s`. A call must settle with a value of its
// declared result type (a refused one must throw or reject). Between them the calls give every parameter
// each member of its declared type, leave every optional parameter out once and set every property of a
// record argument once: a type that index.d.ts allows and the add-on does not take fails the test too.
const STATE = `{
  client: OstrelClient; other: OstrelClient; user: UnixUser; root: UnixUser; data: string; mount: string;
  dir: number; sub: number; file: number; tagged: number; link: number; handles: number[]; listing: number;
  cursor: string;
}`;
const TREE = {
  dir: { 'f.txt': 'hello', sub: {} },
  link: { $symlink: 'dir/f.txt' },
  tagged: { $file: 'x', $xattrs: { 'user.tag': 'blue' } },
};
const keepId = (name) => (s, found) => { s[name] = found.inodeId; };
const keepHandle = (s, opened) => { s.handles.push(opened.fileHandle); };
const CALLS = [
  { call: "initLogging('error')" }, // the first call sets the level, the others change nothing
  { call: 'initLogging()' },
  { call: 'initLogging(null)' },
  { call: 'initLogging(42)', refused: true },
  { call: 'MAXIMUM_READ_SIZE' },
  {
    call: "OstrelClient.connect({ region: 'aws-us-east-1', diskName: 'account/disk', authToken: 'token', " +
      "stsRegion: 'us-east-1', logLevel: 'warn', serverAddress: s.mount, insecure: true })",
    then: (s, client) => { s.other = client; },
  },
  { call: "OstrelClient.connect({ region: 'aws-us-east-1', serverAddress: s.mount })", refused: true },
  { call: 'OstrelClient.connectDirect({ serverAddress: s.data })', then: (s, client) => { s.client = client; } },
  { call: "OstrelClient.connectDirect({ serverAddress: s.data, fileSystemId: 0, logLevel: 'warn' })" },
  { call: 's.client.getAttributes(1)' },
  { call: 's.client.getAttributes(1, null)' },
  { call: 's.client.getAttributes(1, { user: s.user })' },
  { call: "s.client.getAttributes('1')", refused: true },
  { call: "s.client.lookupInode(1, 'dir')", then: keepId('dir') },
  { call: "s.client.lookupInode(s.dir, 'sub', null)", then: keepId('sub') },
  { call: "s.client.lookupInode(1, 'tagged', { user: s.user })", then: keepId('tagged') },
  { call: "s.client.lookupInode(1, 'link', {})", then: keepId('link') },
  { call: "s.client.lookupInode(1, 'missing')" },
  { call: 's.client.checkAccess(1, 4)' },
  { call: 's.client.checkAccess(1, 5, null)' },
  { call: 's.client.checkAccess(s.dir, 4, { user: s.user })' },
  { call: 's.client.readlink(s.link)' },
  { call: 's.client.readlink(s.link, null)' },
  { call: 's.client.readlink(s.link, { user: s.user })' },
  { call: "s.client.getExtendedAttribute(s.tagged, 'user.tag')" },
  { call: "s.client.getExtendedAttribute(s.tagged, 'user.none', null)" },
  { call: "s.client.getExtendedAttribute(s.tagged, 'user.tag', { user: s.user })" },
  { call: 's.client.listExtendedAttributes(s.tagged)' },
  { call: 's.client.listExtendedAttributes(s.tagged, null)' },
  { call: 's.client.listExtendedAttributes(s.tagged, { user: s.user })' },
  {
    call: "s.client.create(s.dir, 'new.txt', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })",
    then: keepId('file'),
  },
  {
    call: "s.client.create(s.dir, 'to-new', { inodeType: 'Symlink', uid: 0, gid: 0, mode: 0o777, " +
      "symlinkTarget: 'new.txt' }, null)",
  },
  {
    call: "s.client.create(s.dir, 'device', { inodeType: 'CharacterDevice', uid: 0, gid: 0, mode: 0o600, " +
      'rdev: 259 }, { user: s.root })',
  },
  { call: "s.client.create(s.dir, 'pipe', { inodeType: 'Pipe', uid: 0, gid: 0, mode: 0o600 })", refused: true },
  { call: 's.client.openFile(s.file, 4 | 2)', then: keepHandle },
  { call: 's.client.openFile(s.file, 4, null)', then: keepHandle },
  { call: 's.client.openFile(s.file, 2, { user: s.root })', then: keepHandle },
  { call: "s.client.writeData(s.file, 0, Buffer.from('abc'))" },
  { call: 's.client.writeData(s.file, 3, new Uint8Array([100, 101]), null)' },
  { call: 's.client.writeData(s.file, 5, new DataView(new Uint8Array([0, 102, 103]).buffer, 1), { user: s.root })' },
  { call: 's.client.writeData(s.file, 7, new Uint16Array([0x6968]))' },
  { call: "s.client.writeData(s.file, 0, 'abc')", refused: true },
  // What a view writes is the bytes it sees.
  { call: 's.client.readInode(s.file, 0, 9)', then: (s, bytes) => assert.equal(bytes.toString(), 'abcdefghi') },
  { call: 's.client.readInode(s.file, 0, 9, null)' },
  { call: 's.client.readInode(s.file, 0, 9, { user: s.user })' },
  { call: 's.client.sync()' },
  {
    call: 's.client.setattr(s.file, { mode: 0o600, uid: 1, gid: 1, size: 9, atimeMs: -1, ' +
      'mtimeMs: 1700000000000, ctimeMs: 1700000000000 }, { user: s.root })',
  },
  { call: 's.client.setattr(s.file, { mode: 0o600 })', refused: true },
  { call: 's.client.setattr(s.file, { mode: 0o600 }, {})', refused: true },
  { call: 's.client.releaseFile(s.file, s.handles[0])' },
  { call: 's.client.releaseFile(s.file, s.handles[1], null)' },
  { call: 's.client.releaseFile(s.file, s.handles[2], { user: s.root })' },
  { call: 's.client.openDirectory(s.dir)', then: (s, handle) => { s.listing = handle; } },
  { call: 's.client.openDirectory(s.dir, null)' },
  { call: 's.client.openDirectory(s.dir, { user: s.user })' },
  { call: 's.client.readDirectory(s.dir, s.listing, 2)', then: (s, page) => { s.cursor = page.nextCursor; } },
  { call: 's.client.readDirectory(s.dir, s.listing, 2, s.cursor)' },
  { call: 's.client.readDirectory(s.dir, s.listing, 2, null, { user: s.user })' },
  { call: 's.client.readDirectory(s.dir, s.listing, 2, undefined, null)' },
  { call: 's.client.readDirectory(s.dir, s.listing, -1)' }, // all of it: the last page
  { call: 's.client.closeDirectory(s.dir, s.listing)' },
  { call: 's.client.checkout(s.dir)' },
  { call: "s.client.rename(s.dir, 'new.txt', s.dir, 'renamed.txt')" },
  { call: "s.client.rename(s.dir, 'renamed.txt', s.dir, 'new.txt', null)" },
  { call: "s.client.rename(s.dir, 'new.txt', s.dir, 'renamed.txt', { user: s.root })" },
  { call: "s.client.unlink(s.dir, 'renamed.txt')" },
  { call: "s.client.unlink(s.dir, 'to-new', null)" },
  { call: "s.client.unlink(s.dir, 'device', { user: s.root })" },
  { call: 's.client.listDelegations()' },
  { call: 's.client.checkin(s.dir)' },
  { call: 's.client.checkout(s.dir, null)' },
  { call: 's.client.checkin(s.dir, null)' },
  { call: 's.client.checkout(s.dir, { force: true, user: s.root })' },
  { call: 's.client.checkin(s.dir, { user: s.root })' },
  { call: 's.client.setImmutable(s.sub)' },
  { call: 's.client.listImmutableSubtrees()' },
  { call: 's.client.setMutable(s.sub)' },
  { call: 's.client.checkout(s.sub, {})' },
  { call: 's.client.checkinAll()' },
  { call: 's.client.close()' },
  { call: 's.other.close()' },
];

// The calls as one TypeScript module over the package's declarations, compiled with the users' settings;
// each call's expression in it.
function compileCalls() {
  const lines = [
    "import { OstrelClient, initLogging, MAXIMUM_READ_SIZE } from 'ostrel-node';",
    "import type { UnixUser } from 'ostrel-node';",
    `declare const s: ${STATE.replace(/\s+/g, ' ')};`,
  ];
  const lineOf = [];
  for (const { call, refused } of CALLS) {
    if (refused) lines.push('// @ts-expect-error');
    lineOf.push(lines.length);
    lines.push(`void (${call});`);
  }
  const text = lines.join('\n');
  const file = path.join(root, 'tests', 'types', 'calls.mts');
  const configPath = path.join(root, 'tests', 'types', 'tsconfig.json');
  const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, { ...ts.sys, onUnRecoverableConfigFileDiagnostic: assert.fail });
  const host = ts.createCompilerHost(config.options);
  const { fileExists, getSourceFile } = host;
  host.fileExists = (name) => name === file || fileExists(name);
  host.getSourceFile = (name, ...rest) =>
    (name === file ? ts.createSourceFile(name, text, ts.ScriptTarget.ES2022, true) : getSourceFile(name, ...rest));
  const program = ts.createProgram([file], config.options, host);
  const diagnostics = ts.getPreEmitDiagnostics(program).map((diagnostic) => {
    const message = ts.flattenDiagnosticMessageText(diagnostic.messageText, '\n');
    if (diagnostic.file?.fileName !== file) return message;
    const line = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start).line;
    return `${message} (in ${lines[line]}${lines[line].startsWith('//') ? ` ${lines[line + 1]}` : ''})`;
  });
  assert.deepEqual(diagnostics, []);
  const source = program.getSourceFile(file);
  const expressions = lineOf.map((line) => {
    const statement = source.statements.find((s) => source.getLineAndCharacterOfPosition(s.getStart()).line === line);
    return statement.expression.expression.expression; // void (...)
  });
  return { program, checker: program.getTypeChecker(), expressions };
}

// Why `value` is not of `type`, or null when it is. Records may have no property they do not declare.
function mismatch(checker, type, value, where) {
  const expect = (ok, what) => (ok ? null : `${where}: ${what} expected, got ${util.inspect(value, { depth: 1 })}`);
  if (type.isUnion()) {
    const reasons = type.types.map((member) => mismatch(checker, member, value, where));
    return reasons.includes(null) ? null : reasons.join('; ');
  }
  const { flags } = type;
  if (flags & (ts.TypeFlags.Undefined | ts.TypeFlags.Void)) return expect(value === undefined, 'undefined');
  if (flags & ts.TypeFlags.Null) return expect(value === null, 'null');
  if (flags & ts.TypeFlags.StringLiteral) return expect(value === type.value, JSON.stringify(type.value));
  if (flags & ts.TypeFlags.String) return expect(typeof value === 'string', 'a string');
  if (flags & ts.TypeFlags.NumberLiteral) return expect(value === type.value, String(type.value));
  if (flags & ts.TypeFlags.Number) return expect(typeof value === 'number', 'a number');
  if (flags & ts.TypeFlags.BooleanLiteral) return expect(value === (type.intrinsicName === 'true'), type.intrinsicName);
  if (checker.isArrayType(type)) {
    if (!Array.isArray(value)) return expect(false, 'an array');
    const [element] = checker.getTypeArguments(type);
    return value.map((item, index) => mismatch(checker, element, item, `${where}[${index}]`)).find(Boolean) ?? null;
  }
  const name = type.getSymbol()?.getName();
  if (name === 'Buffer') return expect(Buffer.isBuffer(value), 'a Buffer');
  if (name === 'OstrelClient') return expect(value instanceof addon.OstrelClient, 'an OstrelClient');
  if (!(flags & ts.TypeFlags.Object) || typeof value !== 'object' || value === null || Array.isArray(value)) {
    return expect(false, checker.typeToString(type));
  }
  const properties = checker.getPropertiesOfType(type);
  const undeclared = Object.keys(value).filter((key) => !properties.some((property) => property.getName() === key));
  if (undeclared.length > 0) return `${where}: ${undeclared.join(', ')} not declared in ${checker.typeToString(type)}`;
  for (const property of properties) {
    const key = property.getName();
    if (!(key in value) && !(property.flags & ts.SymbolFlags.Optional)) return `${where}.${key}: declared, missing`;
    const reason = key in value && mismatch(checker, checker.getTypeOfSymbol(property), value[key], `${where}.${key}`);
    if (reason) return reason;
  }
  return null;
}

// The members of a declared type that a test must give: a union's members, `boolean` as one.
function membersOf(checker, type) {
  if (!type.isUnion()) return [type];
  const members = type.types.filter((member) => !(member.flags & ts.TypeFlags.BooleanLiteral));
  return members.length < type.types.length ? [...members, checker.getBooleanType()] : members;
}

// Whether `type` is a record of the package's own, whose properties the calls must set each.
function declaredHere(type) {
  return type.getSymbol()?.declarations?.[0]?.getSourceFile().fileName === path.join(root, 'index.d.ts');
}

// What the calls leave untried of the declarations: functions and methods never called, and per parameter
// the members of its type that no argument is of (`undefined`: never left out) and the properties of a
// record that no argument sets.
function untried(program, checker, expressions) {
  const tried = new Map(); // declaration -> per parameter, the members and `.properties` given
  for (const expression of expressions.filter(ts.isCallExpression)) {
    const declaration = checker.getResolvedSignature(expression).getDeclaration();
    if (!tried.has(declaration)) tried.set(declaration, declaration.parameters.map(() => new Set()));
    declaration.parameters.forEach((parameter, index) => {
      const argument = expression.arguments[index];
      const given = argument ? checker.getTypeAtLocation(argument) : checker.getUndefinedType();
      for (const member of membersOf(checker, checker.getTypeAtLocation(parameter))) {
        if (!checker.isTypeAssignableTo(given, member)) continue;
        tried.get(declaration)[index].add(member);
        if (argument && ts.isObjectLiteralExpression(argument)) {
          for (const property of argument.properties) tried.get(declaration)[index].add(`.${property.name.text}`);
        }
      }
    });
  }
  const untriedOnes = [];
  const declarations = program.getSourceFile(path.join(root, 'index.d.ts')).statements.flatMap((statement) => {
    if (ts.isFunctionDeclaration(statement)) return [statement];
    if (ts.isClassDeclaration(statement)) return statement.members.filter(ts.isMethodDeclaration);
    return [];
  });
  for (const declaration of declarations) {
    const name = declaration.name.getText();
    if (!tried.has(declaration)) {
      untriedOnes.push(`${name} is never called`);
      continue;
    }
    declaration.parameters.forEach((parameter, index) => {
      for (const member of membersOf(checker, checker.getTypeAtLocation(parameter))) {
        const label = `${name}(${parameter.name.getText()}: ${checker.typeToString(member)})`;
        if (!tried.get(declaration)[index].has(member)) untriedOnes.push(label);
        if (!declaredHere(member)) continue;
        for (const property of checker.getPropertiesOfType(member)) {
          if (!tried.get(declaration)[index].has(`.${property.getName()}`)) untriedOnes.push(`${label}.${property.getName()}`);
        }
      }
    });
  }
  return untriedOnes;
}

test('every declared function and method runs with each argument type it declares and settles as declared', async (t) => {
  const { program, checker, expressions } = compileCalls();
  assert.deepEqual(untried(program, checker, expressions), []);

  const data = await startDataServer(TREE);
  t.after(() => data.stop());
  const mount = await startMountServer(data.port);
  t.after(() => mount.stop());
  const s = {
    user: { uid: 1000, gid: 1000 }, root: { uid: 0, gid: 0 }, handles: [],
    data: `127.0.0.1:${data.port}`, mount: `127.0.0.1:${mount.port}`,
  };
  const { OstrelClient, initLogging, MAXIMUM_READ_SIZE } = addon;
  for (const [index, { call, refused, then }] of CALLS.entries()) {
    const run = new Function('s', 'OstrelClient', 'initLogging', 'MAXIMUM_READ_SIZE', `return (${call});`);
    let value;
    try {
      value = await run(s, OstrelClient, initLogging, MAXIMUM_READ_SIZE);
    } catch (error) {
      if (refused) continue;
      assert.fail(`${call} failed: ${error.code} ${error.message}`);
    }
    assert.ok(!refused, `${call} settled with ${util.inspect(value)}, though index.d.ts refuses it`);
    const expression = expressions[index];
    const declared = ts.isCallExpression(expression)
      ? checker.getAwaitedType(checker.getResolvedSignature(expression).getReturnType())
      : checker.getTypeAtLocation(expression);
    assert.equal(mismatch(checker, declared, value, call), null);
    then?.(s, value);
  }
});
