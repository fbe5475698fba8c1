#!/usr/bin/env node
// Static validation of a Tarvex plugin folder, of a folder about to become an
// official release, or of a packed official archive.
//   node validate-plugin.mjs [--official-release] DIR
//   node validate-plugin.mjs --official-release --archive FILE
// Exit codes: 0 valid, 1 validation errors, 2 wrong usage.
import { existsSync, lstatSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import {
  PACKAGE_BYTE_LIMIT, PACKAGE_FILE_LIMIT, ValidationError, checkManifestPermissions, validateOfficialFiles,
  verifyOfficialArchive,
} from "./official-package.mjs";

const USAGE = "usage: node validate-plugin.mjs [--official-release] DIR\n" +
  "       node validate-plugin.mjs --official-release --archive FILE";

function parseArguments(argv) {
  const options = { official: false, archive: false, target: null };
  for (const argument of argv) {
    if (argument === "--official-release") options.official = true;
    else if (argument === "--archive") options.archive = true;
    else if (argument.startsWith("--") || options.target !== null) return null;
    else options.target = argument;
  }
  if (options.target === null || (options.archive && !options.official)) return null;
  return options;
}

const fail = (message) => { throw new ValidationError(message); };

// The files a package would take: the folder's own files, "media" and
// "media/screenshots"; "dev" and earlier packages are left out.
export function collectPackageFiles(root, official) {
  const files = new Map();
  let total = 0;
  const walk = (prefix) => {
    const folder = prefix ? join(root, prefix) : root;
    for (const name of readdirSync(folder)) {
      const rel = prefix ? `${prefix}/${name}` : name;
      if (rel === "dev") continue;
      const info = lstatSync(join(folder, name));
      if (!info.isFile() && !info.isDirectory()) fail("Package links/reparse points are forbidden");
      if (info.isDirectory()) {
        if (rel === "media" || rel === "media/screenshots") walk(rel);
        else if (official) fail(`Unlisted package directory: ${rel}`);
        continue;
      }
      if (rel.endsWith(".txx")) {
        if (official) fail(`Unlisted package file: ${rel}`);
        continue;
      }
      total += info.size;
      if (total > PACKAGE_BYTE_LIMIT || files.size >= PACKAGE_FILE_LIMIT) {
        fail("Package exceeds extracted-size/entry limit");
      }
      files.set(rel, readFileSync(join(folder, name)));
    }
  };
  walk("");
  return files;
}

const ID_PATTERN = /^[A-Za-z0-9._-]+$/;
const VERSION_PATTERN = /^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$/;

// The checks an install applies to a plain plugin folder.
export function validatePluginFolder(root) {
  const manifestPath = join(root, "plugin.json");
  if (!existsSync(manifestPath)) fail("plugin.json is missing");
  let manifest;
  try {
    manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
  } catch (error) {
    fail(`plugin.json: ${error.message}`);
  }
  if (manifest === null || typeof manifest !== "object" || Array.isArray(manifest)) fail("plugin.json: expected an object");
  for (const key of ["id", "name", "version", "author", "description", "type", "entryPoint", "capabilities"]) {
    if (!(key in manifest)) fail(`missing field \`${key}\``);
  }
  const id = manifest.id;
  if (typeof id !== "string" || id === "." || id === ".." || id.length > 128 || !ID_PATTERN.test(id)) {
    fail("Plugin id must be a stable single path segment");
  }
  if (typeof manifest.version !== "string" || !VERSION_PATTERN.test(manifest.version)) fail("Invalid release version");
  const entry = manifest.entryPoint;
  if (typeof entry !== "string" || entry === "" || entry.startsWith("/") || entry.includes("\\") ||
      entry.split("/").includes("..")) {
    fail("Plugin entry point must be a relative path inside the plugin");
  }
  const entryPath = join(root, ...entry.split("/"));
  if (!existsSync(entryPath)) fail(`Plugin entry point is missing: ${entry}`);
  if (manifest.permissions !== undefined && !Array.isArray(manifest.permissions)) fail("permissions must be an array");
  checkManifestPermissions(manifest, readFileSync(entryPath, "utf8"));
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  if (options === null) {
    process.stderr.write(`${USAGE}\n`);
    return 2;
  }
  try {
    if (options.archive) verifyOfficialArchive(options.target);
    else if (options.official) validateOfficialFiles(collectPackageFiles(options.target, true));
    else {
      validatePluginFolder(options.target);
      collectPackageFiles(options.target, false);
    }
  } catch (error) {
    if (error instanceof ValidationError) {
      process.stdout.write(`invalid: ${error.message}\n`);
      return 1;
    }
    process.stdout.write(`invalid: ${error.message}\n`);
    return 1;
  }
  process.stdout.write("valid\n");
  return 0;
}

process.exitCode = main();
