// GET /openapi.json of a started cloud_server, checked by tools that do not come from this
// project: swagger-parser validates the document against the OpenAPI 3.1 schema (and its
// own rules: path parameters declared, operation ids unique, references resolved), and
// ajv checks a few real answers (status declared, body of the declared shape) against it.
// The server runs on a temporary database seeded by seed_ride (a rider with two rides).
//
// Environment (set by CTest): CLOUD_SERVER and SEED_RIDE (the binaries),
// KORVANE_CLOUD_BACKEND_DIR. Exit status 0 when every check passed, 1 otherwise. The whole
// run is bounded by a watchdog.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv2020 from 'ajv/dist/2020.js';

const WATCHDOG_MS = 60_000;

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

let server = null;
let scratch = null;
const failures = [];

function check(condition, message) {
  if (!condition) failures.push(message);
  return condition;
}

async function cleanup() {
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 10_000))]);
    if (server.exitCode === null) server.kill('SIGKILL');
  }
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
}

const watchdog = setTimeout(async () => {
  console.error(`FAILED: the OpenAPI check did not finish within ${WATCHDOG_MS / 1000} s`);
  await cleanup();
  process.exit(1);
}, WATCHDOG_MS);

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function startServer(serverEnv, port) {
  const log = fs.openSync(path.join(scratch, 'server.log'), 'a');
  server = spawn(env('CLOUD_SERVER'), [], {
    env: { ...process.env, ...serverEnv, KORVANE_CLOUD_HOST: '127.0.0.1', KORVANE_CLOUD_PORT: String(port) },
    stdio: ['ignore', log, log],
  });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) throw new Error(`cloud_server exited with status ${server.exitCode}`);
    try {
      if ((await fetch(`${base}/health`)).ok) return base;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('cloud_server did not answer /health in time');
}

// Checks real answers against the dereferenced document (no $ref left: each answer's schema
// stands alone).
class AnswerChecker {
  constructor(document) {
    this.document = document;
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
  }

  schemaOf(method, template, status) {
    const operation = this.document.paths[template]?.[method.toLowerCase()];
    if (!check(operation, `${method} ${template} is not in the document`)) return null;
    const response = operation.responses[String(status)];
    if (!check(response, `${method} ${template}: status ${status} is not declared ` +
                         `(declared: ${Object.keys(operation.responses).join(', ')})`)) {
      return null;
    }
    return response.content?.['application/json']?.schema ?? null;
  }

  // Whether `body` has the shape the document declares for this status; the problems
  // are recorded as failures under `label` unless `expectInvalid`.
  valid(method, template, status, body, label) {
    const schema = this.schemaOf(method, template, status);
    if (schema === null) return false;
    const validate = this.ajv.compile(schema);
    const ok = validate(body);
    check(ok, `${label}: the answer does not match the declared ${status} body: ` +
              JSON.stringify(validate.errors?.slice(0, 5)));
    return ok;
  }

  // A copy of `body` broken on purpose must be refused: the schema says something.
  refuses(method, template, status, body, label) {
    const schema = this.schemaOf(method, template, status);
    if (schema === null) return;
    check(!this.ajv.compile(schema)(body), `${label}: the declared ${status} body takes a broken answer too`);
  }
}

async function call(base, method, target, { token, body } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const answer = await fetch(`${base}${target}`, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // not JSON: left null, the shape check says so
  }
  return { status: answer.status, json };
}

async function main() {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-openapi-'));
  const secret = randomBytes(32).toString('hex');
  const storageDir = path.join(scratch, 'cloud_data');
  const serverEnv = {
    JWT_SECRET: secret,
    KORVANE_CLOUD_DATABASE_URL: `sqlite:///${path.join(scratch, 'cloud.db')}`,
    KORVANE_CLOUD_STORAGE_DIR: storageDir,
  };
  const seed = JSON.parse(execFileSync(env('SEED_RIDE'),
    [serverEnv.KORVANE_CLOUD_DATABASE_URL, path.join(storageDir, 'rides'), secret], { encoding: 'utf8' }));
  const base = await startServer(serverEnv, await freePort());

  const served = await fetch(`${base}/openapi.json`);
  check(served.status === 200, `GET /openapi.json answered ${served.status}`);
  check((served.headers.get('content-type') || '').startsWith('application/json'),
        `GET /openapi.json is typed ${served.headers.get('content-type')}`);
  const document = await served.json();

  // The maintained validator: throws on a document that breaks the OpenAPI 3.1 schema or
  // its rules, or whose references do not resolve.
  try {
    await SwaggerParser.validate(structuredClone(document));
  } catch (error) {
    failures.push(`swagger-parser refuses the document: ${error.message}`);
    return 1;
  }
  check(document.openapi === '3.1.0', `the document says openapi ${document.openapi}`);
  const operations = Object.values(document.paths).flatMap((item) => Object.keys(item));
  check(operations.length >= 50, `the document describes ${operations.length} operations`);
  const answers = new AnswerChecker(await SwaggerParser.dereference(structuredClone(document)));

  // A new installation signs in: the session payload.
  const installation = { installation_id: randomUUID(), installation_secret: randomBytes(32).toString('hex') };
  const signIn = await call(base, 'POST', '/auth/device', { body: installation });
  check(signIn.status === 200, `POST /auth/device answered ${signIn.status}`);
  if (answers.valid('POST', '/auth/device', signIn.status, signIn.json, 'sign-in')) {
    answers.refuses('POST', '/auth/device', 200, { ...signIn.json, token: 42 }, 'sign-in with a numeric token');
  }

  // The seeded rider's ride list: both rides, each of the declared shape.
  const rides = await call(base, 'GET', '/api/rides', { token: seed.token });
  check(rides.status === 200, `GET /api/rides answered ${rides.status}`);
  check(Array.isArray(rides.json) && rides.json.length === 2,
        `GET /api/rides listed ${JSON.stringify(rides.json)?.slice(0, 200)}`);
  if (answers.valid('GET', '/api/rides', rides.status, rides.json, 'ride list')) {
    const broken = structuredClone(rides.json);
    delete broken[0].can_resume;
    answers.refuses('GET', '/api/rides', 200, broken, 'ride list with a ride that lacks can_resume');
  }

  // One ride, and the profile.
  const ride = await call(base, 'GET', `/api/rides/${seed.ride_id}`, { token: seed.token });
  check(ride.status === 200, `GET /api/rides/{ride_id} answered ${ride.status}`);
  answers.valid('GET', '/api/rides/{ride_id}', ride.status, ride.json, 'one ride');
  const profile = await call(base, 'GET', '/api/account/profile', { token: seed.token });
  check(profile.status === 200, `GET /api/account/profile answered ${profile.status}`);
  answers.valid('GET', '/api/account/profile', profile.status, profile.json, 'profile');

  // A body refused by validation: the 422 problem list.
  const refused = await call(base, 'POST', `/api/rides/${seed.ride_id}/reset-start`,
    { token: seed.token, body: { distance_m: -5 } });
  check(refused.status === 422, `a negative reset distance answered ${refused.status}`);
  if (answers.valid('POST', '/api/rides/{ride_id}/reset-start', refused.status, refused.json, 'validation error')) {
    answers.refuses('POST', '/api/rides/{ride_id}/reset-start', 422, { detail: 'a text' },
                    'validation error whose detail is a text');
  }

  // A ride that does not exist: 404 with the error body.
  const missing = await call(base, 'GET', `/api/rides/${randomUUID()}`, { token: seed.token });
  check(missing.status === 404 && missing.json?.detail === 'Ride not found',
        `an unknown ride answered ${missing.status} ${JSON.stringify(missing.json)}`);
  answers.valid('GET', '/api/rides/{ride_id}', missing.status, missing.json, 'unknown ride');

  // No session: 401, declared.
  const anonymous = await call(base, 'GET', '/api/rides');
  check(anonymous.status === 401, `GET /api/rides without a token answered ${anonymous.status}`);
  answers.valid('GET', '/api/rides', anonymous.status, anonymous.json, 'no session');

  return failures.length === 0 ? 0 : 1;
}

let status = 1;
try {
  status = await main();
} catch (error) {
  failures.push(error.stack || String(error));
}
if (failures.length > 0 && scratch && fs.existsSync(path.join(scratch, 'server.log'))) {
  const lines = fs.readFileSync(path.join(scratch, 'server.log'), 'utf8').trimEnd().split('\n');
  console.error(`cloud_server's log (last lines):\n${lines.slice(-40).join('\n')}`);
}
await cleanup();
clearTimeout(watchdog);
for (const failure of failures) console.error(`FAILED: ${failure}`);
if (failures.length === 0) console.log('openapi: the document is valid and the answers match it');
process.exit(failures.length === 0 ? 0 : 1);
