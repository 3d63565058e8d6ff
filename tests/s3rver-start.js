#!/usr/bin/env node
'use strict';

// Runs s3rver for the tests, with these changes.
//
// 1. Its file store answers a PUT only once the object's bytes are on disk,
//    and they reach its path by a rename. The stock store answers as soon as
//    the request body has been read, while the file is still being written
//    (and truncated first). A GET sent right after the answer, as a test does,
//    can then see a short or empty object with status 200. Real S3 gives
//    read-after-write consistency, so the tests need the same from their server.
//
// 2. Faults on demand and the request log of s3-faults.js (see there); a
//    "throttle-request" rule is applied here, by reading the body slowly.
//
// 3. The multipart operations that s3rver lacks, answered as S3 does:
//    AbortMultipartUpload (DELETE ?uploadId), ListParts (GET ?uploadId) and
//    ListMultipartUploads (GET on the bucket with ?uploads, with its prefix
//    and each upload's Initiated time); and NoSuchUpload for a part or a
//    completion of an upload that is gone.
//
// 4. Behaviours a test may switch on for a bucket, with
//    POST /__kestrow/settings?bucket=b (s3-faults.js) and a JSON body of:
//      {"honourIfMatch": true}  a DELETE or PUT of an object with If-Match
//                               acts only while its ETag matches (412
//                               otherwise), as S3 does; stock s3rver ignores
//                               the header
//      {"honourIfNoneMatch": true}  a PUT with If-None-Match: * writes only
//                               where no object stands (412 otherwise), as
//                               S3 does; stock s3rver ignores it, as some
//                               servers still do
//      {"ignoreConditions": true}  the two above are off whatever they say:
//                               the server ignores If-Match and If-None-Match
//      {"clockOffsetMs": 600000} the server's clock (its Date header) runs
//                               this far ahead, so that what the bucket holds
//                               looks that much older to a client that tells
//                               ages by the server's clock
//    DELETE /__kestrow/settings?bucket=b forgets them.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { pipeline, Readable, Transform } = require('stream');
const { promisify } = require('util');
const S3rver = require('s3rver');
const FilesystemStore = require('s3rver/lib/stores/filesystem');
const { target, withFaults, settingsOf, throttledBody } = require('./s3-faults');

const pipe = promisify(pipeline);
const execFile = promisify(require('child_process').execFile);

FilesystemStore.prototype.putObject = async function putObject(object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  const partPath = `${objectPath}.${process.pid}.${crypto.randomBytes(8).toString('hex')}.part`;
  const md5Context = crypto.createHash('md5');
  let size = 0;
  const source = Buffer.isBuffer(object.content) ? Readable.from([object.content]) : throttledBody(object.content);
  try {
    await pipe(
      source,
      new Transform({
        transform(chunk, encoding, callback) {
          md5Context.update(chunk, encoding);
          size += chunk.length;
          callback(null, chunk);
        },
      }),
      fs.createWriteStream(partPath),
    );
    await fs.promises.rename(partPath, objectPath);
  } catch (err) {
    await fs.promises.rm(partPath, { force: true });
    throw err;
  }
  const md5 = md5Context.digest('hex');
  await this.putMetadata(object.bucket, object.key, object.metadata, md5);
  return { size, md5 };
};

const stockPutPart = FilesystemStore.prototype.putPart;
FilesystemStore.prototype.putPart = function putPart(bucket, uploadId, partNumber, content) {
  return stockPutPart.call(this, bucket, uploadId, partNumber, throttledBody(content));
};

// As S3 does, a completed multipart upload takes the ETag made of its parts'
// MD5s ("<md5 of the binary MD5s>-<count>") instead of hashing the whole
// object again, and its parts are joined by a copy in the kernel. s3rver's own
// completion streams everything through a second MD5, which made the test
// server, not the client, the slowest part of every multipart send.
FilesystemStore.prototype.putObjectMultipart = async function putObjectMultipart(bucket, uploadId, parts) {
  const uploadDir = path.join(this.getResourcePath(bucket, undefined, 'uploads'), uploadId);
  const key = (await fs.promises.readFile(path.join(uploadDir, 'key'))).toString();
  const metadata = JSON.parse((await fs.promises.readFile(path.join(uploadDir, 'metadata'))).toString());
  const objectPath = this.getResourcePath(bucket, key, 'object');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  const partPath = `${objectPath}.${process.pid}.${crypto.randomBytes(8).toString('hex')}.part`;
  const sorted = [...parts].sort((a, b) => a.number - b.number);
  const md5s = [];
  let size = 0;
  try {
    for (const part of sorted) {
      const md5 = (await fs.promises.readFile(path.join(uploadDir, `${part.number}.md5`))).toString();
      if (md5 !== part.etag) {
        throw Object.assign(new Error(`part ${part.number}: ETag ${part.etag} is not ${md5}`), { code: 'InvalidPart' });
      }
      md5s.push(md5);
      size += (await fs.promises.stat(path.join(uploadDir, String(part.number)))).size;
    }
    // cat copies inside the kernel: the parts' bytes never pass through this process.
    await execFile('sh', ['-c', 'cat -- "$@" > "$0"', partPath, ...sorted.map(part => path.join(uploadDir, String(part.number)))]);
    await fs.promises.rename(partPath, objectPath);
  } catch (err) {
    await fs.promises.rm(partPath, { force: true });
    throw err;
  }
  const etag =
    crypto.createHash('md5').update(Buffer.concat(md5s.map(md5 => Buffer.from(md5, 'hex')))).digest('hex') +
    `-${md5s.length}`;
  await this.putMetadata(bucket, key, metadata, etag);
  await fs.promises.rm(uploadDir, { recursive: true, force: true });
  return { size, md5: etag };
};

// ---------------------------------------------------------------------------
// Multipart operations beyond s3rver's own.

function xml(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?>\n${body}`);
}

function noSuchUpload(res, uploadId) {
  xml(res, 404, `<Error><Code>NoSuchUpload</Code><Message>The specified upload does not exist.</Message>` +
    `<UploadId>${uploadId}</UploadId></Error>`);
}

async function multipart(store, req, res, t) {
  const uploads = store.getResourcePath(t.bucket, undefined, 'uploads');
  const uploadId = t.query.get('uploadId');
  if (req.method === 'GET' && !t.key && t.query.has('uploads')) {
    const ids = await fs.promises.readdir(uploads).catch(() => []);
    const prefix = t.query.get('prefix') || '';
    let body = `<ListMultipartUploadsResult><Bucket>${t.bucket}</Bucket><IsTruncated>false</IsTruncated>`;
    for (const id of ids) {
      const key = await fs.promises.readFile(path.join(uploads, id, 'key'), 'utf8').catch(() => null);
      const started = await fs.promises.stat(path.join(uploads, id, 'key')).catch(() => null);
      if (key === null || !started || !key.startsWith(prefix)) {
        continue;
      }
      body += `<Upload><Key>${key}</Key><UploadId>${id}</UploadId>` +
        `<Initiated>${started.mtime.toISOString()}</Initiated></Upload>`;
    }
    return xml(res, 200, body + '</ListMultipartUploadsResult>');
  }
  const dir = path.join(uploads, uploadId || '');
  if (!uploadId || !/^[0-9a-f]+$/.test(uploadId) || !fs.existsSync(path.join(dir, 'key'))) {
    req.resume();
    return noSuchUpload(res, uploadId);
  }
  if (req.method === 'DELETE') {
    await fs.promises.rm(dir, { recursive: true, force: true });
    res.writeHead(204);
    return res.end();
  }
  const names = (await fs.promises.readdir(dir)).filter(name => /^\d+$/.test(name));
  names.sort((a, b) => Number(a) - Number(b));
  let body = `<ListPartsResult><Bucket>${t.bucket}</Bucket><Key>${t.key}</Key><UploadId>${uploadId}</UploadId>`;
  for (const name of names) {
    const size = (await fs.promises.stat(path.join(dir, name))).size;
    const md5 = await fs.promises.readFile(path.join(dir, `${name}.md5`), 'utf8').catch(() => '');
    body += `<Part><PartNumber>${name}</PartNumber><ETag>"${md5}"</ETag><Size>${size}</Size></Part>`;
  }
  return xml(res, 200, body + '</ListPartsResult>');
}

// A completion of an upload that is gone, or a part sent to it, is answered
// NoSuchUpload, as S3 does; s3rver itself fails on the first with a 500 and
// takes the second.
function isMultipartExtra(store, req, t) {
  const uploadGone = () =>
    !fs.existsSync(path.join(store.getResourcePath(t.bucket, undefined, 'uploads'), t.query.get('uploadId'), 'key'));
  return (
    (req.method === 'POST' && t.key && t.query.has('uploadId') && uploadGone()) ||
    (req.method === 'PUT' && t.key && t.query.has('uploadId') && uploadGone()) ||
    (req.method === 'DELETE' && t.key && t.query.has('uploadId')) ||
    (req.method === 'GET' && t.key && t.query.has('uploadId')) ||
    (req.method === 'GET' && !t.key && t.query.has('uploads'))
  );
}

// A DELETE or PUT of an object with If-Match, or a PUT with If-None-Match,
// where the bucket honours it.
function isConditionalWrite(req, t) {
  const settings = settingsOf(t.bucket);
  return (
    !settings.ignoreConditions &&
    (req.method === 'DELETE' || req.method === 'PUT') &&
    t.key &&
    !t.query.has('uploadId') &&
    ((req.headers['if-match'] !== undefined && settings.honourIfMatch) ||
      (req.method === 'PUT' && req.headers['if-none-match'] !== undefined && settings.honourIfNoneMatch))
  );
}

async function conditionalWrite(store, req, res, t, koa) {
  const metadata = await store.getMetadata(t.bucket, t.key).catch(() => null);
  const failed = condition => {
    req.resume();
    return xml(res, 412, `<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions ` +
      `you specified did not hold</Message><Condition>${condition}</Condition></Error>`);
  };
  if (req.headers['if-none-match'] !== undefined && req.method === 'PUT') {
    return metadata ? failed('If-None-Match') : koa(req, res);
  }
  if (!metadata) {
    if (req.method === 'PUT') {
      return failed('If-Match');
    }
    req.resume();
    return xml(res, 404, `<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>`);
  }
  const wanted = req.headers['if-match'].trim();
  if (wanted !== '*' && wanted.replace(/"/g, '') !== metadata.etag.replace(/"/g, '')) {
    return failed('If-Match');
  }
  return koa(req, res);
}

const koaCallback = S3rver.prototype.callback;
S3rver.prototype.callback = function callback() {
  const koa = koaCallback.call(this);
  const store = this.store;
  const handle = (req, res) => {
    const t = target(req);
    if (isMultipartExtra(store, req, t)) {
      return multipart(store, req, res, t).catch(err => xml(res, 500, `<Error><Message>${err}</Message></Error>`));
    }
    if (isConditionalWrite(req, t)) {
      return conditionalWrite(store, req, res, t, koa).catch(err =>
        xml(res, 500, `<Error><Message>${err}</Message></Error>`),
      );
    }
    return koa(req, res);
  };
  return withFaults(handle);
};

process.argv.splice(1, 1, require.resolve('s3rver/bin/s3rver.js'));
require('s3rver/bin/s3rver.js');
