// Checks bills of materials with the CycloneDX project's own library: each file must be valid
// CycloneDX 1.5 JSON (the library's strict schema validator, which reads its schemas from its
// own package, offline), and every purl in it must parse as a package URL.
// usage: node validate.js FILE...
'use strict';
const fs = require('fs');
const { Validation, Spec } = require('@cyclonedx/cyclonedx-library');
const { PackageURL } = require('packageurl-js');

async function check(validator, path) {
  const text = fs.readFileSync(path, 'utf8');
  const errors = await validator.validate(text);
  if (errors !== null) {
    return `${path}: not CycloneDX 1.5: ${JSON.stringify(errors)}`;
  }
  const bill = JSON.parse(text);
  for (const component of [bill.metadata.component, ...bill.components]) {
    if (component.purl === undefined) continue;
    try {
      PackageURL.fromString(component.purl);
    } catch (error) {
      return `${path}: the purl ${component.purl} does not parse: ${error.message}`;
    }
  }
  return null;
}

(async () => {
  const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
  let failed = false;
  for (const path of process.argv.slice(2)) {
    const problem = await check(validator, path);
    console.log(problem === null ? `${path}: valid CycloneDX 1.5, every purl parses` : problem);
    failed = failed || problem !== null;
  }
  process.exit(failed ? 1 : 0);
})().catch((error) => { console.error(error); process.exit(2); });
