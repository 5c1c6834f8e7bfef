// Validates each file given against the published OpenAPI 3.0 schema, which
// the validator package ships, so that viewers, linters and mock servers
// accept the description; references into the other files are checked too.
// Prints what is wrong with each file that fails, and exits 1 when any does.
//
//   node tools/openapi/validate.mjs api/services/teams_api.yaml ...
import { Validator } from "@seriousme/openapi-schema-validator";
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { argv, exit } from "node:process";

const files = argv.slice(2);
let failed = 0;
for (const file of files) {
  const validator = new Validator();
  const text = readFileSync(file, "utf8");
  // The validator looks a reference's file up by the name the reference
  // gives it, so each file reached from this one, directly or through
  // others, is added under the relative name that refers to it; file names
  // are unique across api/, so a name stands for one file.
  const byName = new Map();
  const pending = [[file, text]];
  while (pending.length) {
    const [from, body] = pending.pop();
    for (const m of body.matchAll(/\$ref:\s*['"]?([^'"#\s]+)#/g)) {
      const target = resolve(dirname(from), m[1]);
      if (byName.has(m[1])) {
        if (byName.get(m[1]) !== target) throw new Error(`${from}: ${m[1]} names two files`);
        continue;
      }
      byName.set(m[1], target);
      const other = readFileSync(target, "utf8");
      await validator.addSpecRef(other, m[1]);
      pending.push([target, other]);
    }
  }
  const result = await validator.validate(text);
  if (result.valid) continue;
  failed++;
  console.error(`${file}: not a valid OpenAPI document`);
  const errors = Array.isArray(result.errors) ? result.errors : [{ message: String(result.errors) }];
  // The schema's oneOf alternatives repeat every fault; the first few say it.
  for (const e of errors.slice(0, 8)) {
    console.error(`  ${e.instancePath || "/"}: ${e.message}`);
  }
}
console.log(`openapi: ${files.length - failed} of ${files.length} files valid`);
exit(failed ? 1 : 0);
