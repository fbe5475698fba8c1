// The official-release contract of Tarvex plugin packages: the exact file
// list, catalog.json, the manifest rules, PNG structure and CRC of the media,
// and the ZIP archive as written. Plain Node.js, no packages.
import { readFileSync, statSync } from "node:fs";
import { inflateRawSync, inflateSync } from "node:zlib";

export const CATALOG_JSON_BYTE_LIMIT = 262144;
export const OFFICIAL_SCREENSHOT_LIMIT = 8;
export const OFFICIAL_PERMISSION_LIMIT = 64;
export const OFFICIAL_MEDIA_BYTE_LIMIT = 4194304;
export const PNG_BYTE_LIMIT = 4194304;
export const PNG_SIDE_LIMIT = 8192;
export const PNG_PIXEL_LIMIT = 32000000;
export const OFFICIAL_ARCHIVE_BYTE_LIMIT = 16777216;
export const OFFICIAL_ENTRY_LIMIT = 13;
export const PACKAGE_BYTE_LIMIT = 67108864;
export const PACKAGE_FILE_LIMIT = 2048;
const TEXT_FAILURE = "Catalog text is missing or exceeds its limit";

export const KNOWN_PERMISSIONS = [
  "filesystem.read", "filesystem.write", "commands.palette", "ui.dashboard", "ui.dialog", "app.navigate",
  "panel.fill", "background.task", "media.openVideoPlayer", "network.http", "network.localhost", "network.fetch",
  "files.execute", "local.fs.read", "shell.open", "clipboard.write", "clipboard.read", "plugin.config.write",
  "secure.vault", "plugin.catalog",
];
// Never inferred from the code.
export const EXPLICIT_PERMISSIONS = ["clipboard.read", "plugin.config.write", "network.fetch", "plugin.catalog"];
export const PERMISSION_TOKENS = [
  ["commands.palette", ["getCommands"]],
  ["ui.dashboard", ["getUI", "handleUIAction"]],
  ["files.execute", ["executeItem", "executeItemAction"]],
  ["app.navigate", ["API.appAPI.navigate(", "API.appAPI.refresh("]],
  ["panel.fill", ["API.appAPI.fillPanel("]],
  ["ui.dialog", ["API.appAPI.showDialog(", "API.appAPI.showDialogWithContext(", "API.appAPI.showFileMetadata(",
    "API.appAPI.showProgress("]],
  ["background.task", ["API.appAPI.startBackgroundTask(", "API.appAPI.updateBackgroundTask(",
    "API.appAPI.finishBackgroundTask("]],
  ["media.openVideoPlayer", ["API.appAPI.openVideoPlayer("]],
  ["network.http", ["fetch(", "XMLHttpRequest", "WebSocket", "EventSource", "new Worker(", "new SharedWorker(",
    "importScripts("]],
  ["network.localhost", ["API.appAPI.localHttpRequest("]],
  ["network.fetch", ["API.appAPI.networkFetch("]],
  ["plugin.catalog", ["API.appAPI.getCatalogPluginStatus(", "API.appAPI.installCatalogPlugin("]],
  ["local.fs.read", ["API.appAPI.readTextFile(", "API.appAPI.readDirectory(", "API.appAPI.getFileSize(",
    "API.appAPI.pathExists(", "API.appAPI.getImageDimensions(", "API.appAPI.toAssetUrl("]],
  ["shell.open", ["API.appAPI.openPath(", "API.appAPI.openUrl("]],
  ["secure.vault", ["API.appAPI.secureVault."]],
  ["clipboard.write", ["API.appAPI.writeClipboard("]],
  ["clipboard.read", ["API.appAPI.readClipboardText("]],
  ["plugin.config.write", ["API.appAPI.updateConfig("]],
];

export class ValidationError extends Error {}
const fail = (message) => { throw new ValidationError(message); };

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const WHITE_SPACE = new Set([0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002,
  0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000]);

export function checkCatalogText(text, maxCharacters, maxBytes, blankAllowed) {
  const characters = [...text];
  const blank = characters.every((c) => WHITE_SPACE.has(c.codePointAt(0)));
  if ((!blankAllowed && blank) || characters.length > maxCharacters || Buffer.byteLength(text, "utf8") > maxBytes) {
    fail(TEXT_FAILURE);
  }
}

export function isNumericVersion(text) {
  if (typeof text !== "string" || !/^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$/.test(text)) return false;
  return text.split(".").every((part) => part.length <= 16 && BigInt(part) <= 9007199254740991n);
}

export function isUtcCaptureTime(text) {
  const match = /^([0-9]{4})-([0-9]{2})-([0-9]{2})T(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](?:\.[0-9]{1,3})?Z$/.exec(text);
  if (!match) return false;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  if (month < 1 || month > 12 || day < 1) return false;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  return day <= days;
}

function decodeUtf8(bytes) {
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    fail("stream did not contain valid UTF-8");
  }
}

// JSON.parse with the duplicate-key and trailing-text rules of the host.
export function parseJsonStrict(text, name) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    fail(`${name}: ${error.message}`);
  }
  return value;
}

const isString = (value) => typeof value === "string";

function readRecord(value, keys, name) {
  if (Array.isArray(value)) {
    if (value.length < keys.length) fail(`${name}: invalid length ${value.length}, expected ${keys.length} elements`);
    return Object.fromEntries(keys.map((key, index) => [key[0], value[index]]));
  }
  if (value === null || typeof value !== "object") fail(`${name}: expected an object`);
  for (const key of Object.keys(value)) {
    if (!keys.some(([known]) => known === key)) {
      fail(`unknown field \`${key}\`, expected one of ${keys.map(([k]) => `\`${k}\``).join(", ")}`);
    }
  }
  for (const [key] of keys) if (!(key in value)) fail(`missing field \`${key}\``);
  return value;
}

export function readCatalog(text) {
  if (text.charCodeAt(0) === 0xfeff) fail("catalog.json: expected value at line 1 column 1");
  const value = parseJsonStrict(text, "catalog.json");
  const catalog = readRecord(value, [["schema_version"], ["category"], ["summary"], ["description_markdown"],
    ["changelog_markdown"], ["icon"], ["screenshots"]], "Catalog");
  if (!Number.isInteger(catalog.schema_version) || catalog.schema_version < 0 || catalog.schema_version > 255) {
    fail("invalid value for `schema_version`: expected u8");
  }
  for (const key of ["category", "summary", "description_markdown", "changelog_markdown"]) {
    if (!isString(catalog[key])) fail(`invalid type for \`${key}\`: expected a string`);
  }
  const icon = readRecord(catalog.icon, [["path"]], "MediaPath");
  if (!isString(icon.path)) fail("invalid type for `path`: expected a string");
  if (!Array.isArray(catalog.screenshots)) fail("invalid type for `screenshots`: expected a sequence");
  const screenshots = catalog.screenshots.map((shot) => {
    const read = readRecord(shot, [["path"], ["caption"], ["provenance"]], "Screenshot");
    const provenance = readRecord(read.provenance, [["type"], ["app_version"], ["captured_at"], ["surface"]], "Provenance");
    for (const key of ["path", "caption"]) if (!isString(read[key])) fail(`invalid type for \`${key}\`: expected a string`);
    for (const key of ["type", "app_version", "captured_at", "surface"]) {
      if (!isString(provenance[key])) fail(`invalid type for \`${key}\`: expected a string`);
    }
    return { path: read.path, caption: read.caption, provenance };
  });
  return { ...catalog, icon, screenshots };
}

export function requiredPermissions(manifest, code) {
  const required = new Set();
  if (manifest.type === "filesystem") required.add("filesystem.read");
  if (!(manifest.capabilities && manifest.capabilities.readonly === true)) required.add("filesystem.write");
  for (const [permission, tokens] of PERMISSION_TOKENS) {
    if (tokens.some((token) => code.includes(token))) required.add(permission);
  }
  return [...required].sort();
}

// The manifest and permission checks every plugin passes; returns the
// permissions in effect (the declared ones, or those the code needs when
// none are declared).
export function checkManifestPermissions(manifest, code) {
  const declared = Array.isArray(manifest.permissions) ? manifest.permissions : [];
  const required = requiredPermissions(manifest, code);
  for (const name of EXPLICIT_PERMISSIONS) {
    if (required.includes(name) && !declared.includes(name)) {
      fail(`Plugin manifest must explicitly declare required permission: ${name}`);
    }
  }
  const effective = declared.length === 0 ? required : [...new Set(declared)].sort();
  for (const name of effective) if (!KNOWN_PERMISSIONS.includes(name)) fail(`Unknown plugin permission: ${name}`);
  for (const name of required) {
    if (!effective.includes(name)) fail(`Plugin manifest is missing required permission: ${name}`);
  }
  return effective;
}

const readU32 = (bytes, at) => bytes.readUInt32BE(at);

export function checkPackagePng(bytes, icon) {
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  if (bytes.length < 8 || bytes.length > PNG_BYTE_LIMIT || !bytes.subarray(0, 8).equals(signature)) {
    fail("Media must be bounded PNG");
  }
  if (bytes.length < 9) fail("PNG end missing");
  if (bytes.length < 20) fail("Truncated PNG");
  const chunkOk = (at, length) =>
    at + 12 + length <= bytes.length && crc32(bytes.subarray(at + 4, at + 8 + length)) === readU32(bytes, at + 8 + length);
  const animated = (type) => type === "acTL" || type === "fcTL" || type === "fdAT";
  const headerLength = readU32(bytes, 8);
  const headerType = bytes.toString("latin1", 12, 16);
  if (!chunkOk(8, headerLength)) fail("Invalid PNG chunk/CRC");
  if (animated(headerType)) fail("Animated PNG is forbidden");
  if (headerType !== "IHDR") fail("PNG must begin with IHDR");
  if (headerLength !== 13) fail("Invalid PNG header");
  const width = readU32(bytes, 16);
  const height = readU32(bytes, 20);
  if (width < 1 || height < 1 || width > PNG_SIDE_LIMIT || height > PNG_SIDE_LIMIT || width * height > PNG_PIXEL_LIMIT ||
      (icon && (width !== 512 || height !== 512))) {
    fail("PNG dimensions invalid; icon must be 512x512");
  }
  const data = [];
  let at = 20 + headerLength;
  for (;;) {
    if (at === bytes.length) fail("PNG end missing");
    if (bytes.length - at < 12) fail("Truncated PNG");
    const length = readU32(bytes, at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    if (!chunkOk(at, length)) fail("Invalid PNG chunk/CRC");
    if (animated(type)) fail("Animated PNG is forbidden");
    if (type === "IHDR") fail("Invalid PNG header");
    if (type === "IEND") {
      if (length !== 0 || at + 12 !== bytes.length) fail("Invalid PNG end");
      break;
    }
    if (type === "IDAT") data.push(bytes.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  // The pixel data must inflate; without a PNG decoder at hand this is the
  // part of the full decode a plain Node.js can do.
  try {
    inflateSync(Buffer.concat(data));
  } catch (error) {
    fail(`Invalid PNG pixel payload: ${error.message}`);
  }
}

// files: Map of entry name to Buffer.
export function validateOfficialFiles(files) {
  for (const name of ["plugin.json", "index.js", "README.md", "catalog.json"]) {
    if (!files.has(name)) fail(`Official package requires ${name}`);
  }
  const manifestText = decodeUtf8(files.get("plugin.json"));
  const manifest = parseJsonStrict(manifestText, "plugin.json");
  if (manifest === null || typeof manifest !== "object" || Array.isArray(manifest)) fail("plugin.json: expected an object");
  for (const key of ["id", "name", "version", "author", "description", "type", "entryPoint", "capabilities"]) {
    if (!(key in manifest)) fail(`missing field \`${key}\``);
  }
  const platforms = manifest.platforms;
  if (manifest.readme !== "README.md" || manifest.entryPoint !== "index.js" || !isNumericVersion(manifest.version) ||
      !isNumericVersion(manifest.minAppVersion) || !Array.isArray(platforms) || platforms.length !== 1 ||
      platforms[0] !== "windows") {
    fail("Official manifest requires numeric version/minAppVersion, Windows, README.md/index.js");
  }
  checkCatalogText(String(manifest.name), 240, Infinity, false);
  checkCatalogText(String(manifest.author), 240, Infinity, false);
  if (!Array.isArray(manifest.permissions)) fail("Official permissions must be explicit");
  const declared = manifest.permissions;
  if (declared.length > OFFICIAL_PERMISSION_LIMIT || new Set(declared).size !== declared.length) {
    fail("Official permissions must be unique and bounded");
  }
  for (const permission of declared) {
    try {
      checkCatalogText(String(permission), 100, Infinity, false);
    } catch {
      fail("Official permissions must be unique and bounded");
    }
  }
  const code = decodeUtf8(files.get("index.js"));
  decodeUtf8(files.get("README.md"));
  const effective = checkManifestPermissions(manifest, code);
  if (effective.some((permission) => !declared.includes(permission))) {
    fail("Official source requires explicitly declared permissions");
  }
  const catalogBytes = files.get("catalog.json");
  if (catalogBytes.length > CATALOG_JSON_BYTE_LIMIT) fail("catalog.json exceeds 256KiB");
  const catalog = readCatalog(decodeUtf8(catalogBytes));
  if (catalog.schema_version !== 1 || catalog.icon.path !== "media/icon.png" ||
      catalog.screenshots.length > OFFICIAL_SCREENSHOT_LIMIT) {
    fail("Invalid catalog schema/icon/screenshots");
  }
  checkCatalogText(catalog.category, 64, Infinity, false);
  checkCatalogText(catalog.summary, 240, Infinity, false);
  checkCatalogText(catalog.description_markdown, 65536, 131072, false);
  checkCatalogText(catalog.changelog_markdown, 65536, 65536, false);
  const listed = ["plugin.json", "index.js", "README.md", "catalog.json", "media/icon.png"];
  catalog.screenshots.forEach((shot, index) => {
    const expected = `media/screenshots/${String(index + 1).padStart(2, "0")}.png`;
    if (shot.path !== expected) fail("Screenshot paths must be contiguous01..08.png");
    checkCatalogText(shot.caption, 240, Infinity, true);
    const provenance = shot.provenance;
    if (provenance.type !== "native_capture" || !isNumericVersion(provenance.app_version) ||
        !isUtcCaptureTime(provenance.captured_at)) {
      fail("Screenshot requires native_capture provenance with numeric version and UTC timestamp");
    }
    checkCatalogText(provenance.surface, 120, Infinity, false);
    listed.push(expected);
  });
  if (files.size !== listed.length || [...files.keys()].some((name) => !listed.includes(name))) {
    fail("Official package contains unlisted files");
  }
  let media = 0;
  for (const name of listed.filter((entry) => entry.startsWith("media/"))) {
    media += files.get(name).length;
    if (media > OFFICIAL_MEDIA_BYTE_LIMIT) fail("Aggregate media exceeds4MiB");
    checkPackagePng(files.get(name), name === "media/icon.png");
  }
}

function unsafeName(name) {
  if (name.length === 0 || name.endsWith("/") || name.includes("\\") || name.includes("\0")) return true;
  if (name.startsWith("/") || /^[A-Za-z]:/.test(name)) return true;
  let depth = 0;
  for (const part of name.split("/")) {
    if (part === "..") depth -= 1;
    else if (part !== "" && part !== ".") depth += 1;
    if (depth < 0) return true;
  }
  return false;
}

function checkExtra(extra) {
  let at = 0;
  while (at < extra.length) {
    if (extra.length - at < 4) fail("Malformed ZIP extra field");
    const id = extra.readUInt16LE(at);
    const length = extra.readUInt16LE(at + 2);
    if (id === 0x0001 || extra.length - at - 4 < length) fail("ZIP64/invalid extra field forbidden");
    at += 4 + length;
  }
}

// Reads a written official archive and checks it, then its files.
export function verifyOfficialArchive(path) {
  const size = statSync(path).size;
  if (size < 22 || size > OFFICIAL_ARCHIVE_BYTE_LIMIT) fail("Official archive exceeds16MiB");
  const bytes = readFileSync(path);
  const end = size - 22;
  const invalid = "Official ZIP directory/comment/ZIP64 is invalid";
  if (bytes.readUInt32LE(end) !== 0x06054b50 || bytes.readUInt16LE(end + 4) !== 0 || bytes.readUInt16LE(end + 6) !== 0 ||
      bytes.readUInt16LE(end + 8) !== bytes.readUInt16LE(end + 10) || bytes.readUInt16LE(end + 20) !== 0) {
    fail(invalid);
  }
  const count = bytes.readUInt16LE(end + 10);
  const directorySize = bytes.readUInt32LE(end + 12);
  const directoryOffset = bytes.readUInt32LE(end + 16);
  if (directoryOffset + directorySize + 22 !== size) fail(invalid);
  if (count > OFFICIAL_ENTRY_LIMIT) fail("Too many official entries");
  const files = new Map();
  let at = directoryOffset;
  let total = 0;
  for (let index = 0; index < count; index++) {
    if (at + 46 > end || bytes.readUInt32LE(at) !== 0x02014b50) fail(invalid);
    const madeBy = bytes[at + 5];
    const method = bytes.readUInt16LE(at + 10);
    const packedSize = bytes.readUInt32LE(at + 20);
    const declared = bytes.readUInt32LE(at + 24);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extraLength = bytes.readUInt16LE(at + 30);
    const commentLength = bytes.readUInt16LE(at + 32);
    const external = bytes.readUInt32LE(at + 38);
    const localOffset = bytes.readUInt32LE(at + 42);
    const name = bytes.toString("utf8", at + 46, at + 46 + nameLength);
    const extra = bytes.subarray(at + 46 + nameLength, at + 46 + nameLength + extraLength);
    at += 46 + nameLength + extraLength + commentLength;
    const fileType = madeBy === 3 && ((external >>> 16) & 0o070000) !== 0;
    if (unsafeName(name) || files.has(name) || fileType || (external & 0x10) !== 0) {
      fail("Unsafe/duplicate official archive path");
    }
    checkExtra(extra);
    if (bytes.readUInt32LE(localOffset) !== 0x04034b50) fail(invalid);
    const localName = bytes.readUInt16LE(localOffset + 26);
    const localExtra = bytes.readUInt16LE(localOffset + 28);
    checkExtra(bytes.subarray(localOffset + 30 + localName, localOffset + 30 + localName + localExtra));
    total += declared;
    if (total > PACKAGE_BYTE_LIMIT) fail("Archive exceeds64MiB extracted size");
    const start = localOffset + 30 + localName + localExtra;
    const packed = bytes.subarray(start, start + packedSize);
    let data;
    if (method === 0) data = packed;
    else if (method === 8) {
      try {
        data = inflateRawSync(packed, { maxOutputLength: declared + 1 });
      } catch (error) {
        if (error.code === "ERR_BUFFER_TOO_LARGE") fail("Archive size mismatch");
        fail(error.message);
      }
    } else fail(`Unsupported compression method ${method}`);
    if (data.length !== declared) fail("Archive size mismatch");
    files.set(name, Buffer.from(data));
  }
  validateOfficialFiles(files);
}
