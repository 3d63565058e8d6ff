#!/usr/bin/env node
'use strict';

// Runs s3rver for the tests, with two changes.
//
// 1. Its file store answers a PUT only once the object's bytes are on disk,
//    and they reach its path by a rename. The stock store answers as soon as
//    the request body has been read, while the file is still being written
//    (and truncated first). A GET sent right after the answer, as a test does,
//    can then see a short or empty object with status 200. Real S3 gives
//    read-after-write consistency, so the tests need the same from their server.
//
// 2. Faults on demand, so that tests can hold a transfer in mid-flight or make
//    it fail without racing sleeps. A test posts rules to /__kestrow/faults:
//      {"bucket": "b", "method": "GET", "key": "k", "query": "partNumber",
//       "times": 1, "action": ...}
//    where method, key, keyPrefix (the key must begin with it), query (a
//    query parameter that must be present),
//    ranged (true: only requests with a Range header; false: only without)
//    and rangeMatch (a regular expression the Range header must match) are
//    optional filters, times is how many requests the rule applies to (-1:
//    every one), and action is one of
//      {"action": "status", "status": 503, "retryAfter": "1"}  answer at once
//                                          ("retryAfterIn": 2 gives Retry-After
//                                          as the HTTP date 2 s after the answer)
//      {"action": "hold", "ms": 30000}     wait before handling; a client that
//                                          goes away meanwhile is dropped unheard
//      {"action": "throttle", "bytesPerSecond": 65536}  a slow answer body
//      {"action": "reset", "afterBytes": 1000}          reset the connection
//                                          after that many bytes of answer body
//      {"action": "reset-request", "afterBytes": 1000}  ... of request body
//      {"action": "lose-answer"}           handle the request, then close the
//                                          connection instead of answering:
//                                          done, and the client never knows
//      {"action": "throttle-request", "bytesPerSecond": 65536}  a server that
//                                          takes the request body slowly
//      {"action": "ignore-range"}          answer a range request with the
//                                          whole object, as servers without
//                                          range support do
//    DELETE /__kestrow/faults?bucket=b removes the bucket's rules.
//    GET /__kestrow/log?bucket=b lists the requests the bucket received
//    (method, key, query, range, length, at: milliseconds since the epoch,
//    received: the bytes of its body read off the connection so far);
//    DELETE on it empties the list.
//
// 3. The multipart operations that s3rver lacks, answered as S3 does:
//    AbortMultipartUpload (DELETE ?uploadId), ListParts (GET ?uploadId) and
//    ListMultipartUploads (GET on the bucket with ?uploads, with its prefix
//    and each upload's Initiated time).
//
// 4. Behaviours a test may switch on for a bucket, with
//    POST /__kestrow/settings?bucket=b and a JSON body of:
//      {"honourIfMatch": true}  a DELETE of an object with If-Match deletes it
//                               only while its ETag matches (412 otherwise),
//                               as S3 does; stock s3rver ignores the header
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

const pipe = promisify(pipeline);
const execFile = promisify(require('child_process').execFile);
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// A request body under a "throttle-request" rule, read at its rate; with
// backpressure the connection's own buffers fill and the client waits, as
// on a slow link.
function throttledBody(content) {
  const rate = content && content.kestrowBytesPerSecond;
  if (!rate) {
    return content;
  }
  const slice = Math.max(1, Math.floor(rate / 20));
  const slow = new Transform({
    highWaterMark: slice,
    async transform(chunk, encoding, callback) {
      for (let i = 0; i < chunk.length; i += slice) {
        this.push(chunk.subarray(i, i + slice));
        await sleep((Math.min(slice, chunk.length - i) * 1000) / rate);
      }
      callback();
    },
  });
  content.on('error', err => slow.destroy(err));
  return content.pipe(slow);
}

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
// Faults and the request log.

const rules = [];
const logs = new Map();
const settings = new Map();
const MaxLogged = 2000;

// The bucket and key a request names, virtual-hosted (<bucket>.s3.localhost)
// or path-style (/<bucket>/<key>).
function target(req) {
  const url = new URL(req.url, 'http://localhost');
  const host = (req.headers.host || '').replace(/:\d+$/, '');
  const vhost = /^(.+)\.s3\.localhost$/.exec(host);
  const segments = url.pathname.split('/').slice(1).map(decodeURIComponent);
  const bucket = vhost ? vhost[1] : segments.shift() || '';
  return { bucket, key: segments.join('/'), query: url.searchParams, search: url.search };
}

function takeRule(req, t) {
  const index = rules.findIndex(
    rule =>
      rule.bucket === t.bucket &&
      (!rule.method || rule.method === req.method) &&
      (rule.key === undefined || rule.key === t.key) &&
      (rule.keyPrefix === undefined || t.key.startsWith(rule.keyPrefix)) &&
      (!rule.query || t.query.has(rule.query)) &&
      (rule.ranged === undefined || rule.ranged === Boolean(req.headers.range)) &&
      (rule.rangeMatch === undefined || new RegExp(rule.rangeMatch).test(req.headers.range || '')),
  );
  if (index < 0) {
    return null;
  }
  const rule = rules[index];
  if (rule.times > 0 && --rule.times === 0) {
    rules.splice(index, 1);
  }
  return rule;
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    let text = '';
    req.on('data', chunk => (text += chunk));
    req.on('end', () => {
      try {
        resolve(text ? JSON.parse(text) : {});
      } catch (err) {
        reject(err);
      }
    });
  });
}

async function control(req, res) {
  const url = new URL(req.url, 'http://localhost');
  const bucket = url.searchParams.get('bucket');
  const reply = (status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  try {
    if (url.pathname === '/__kestrow/faults' && req.method === 'POST') {
      const rule = await readJson(req);
      rule.times = rule.times === undefined ? 1 : rule.times;
      rules.push(rule);
      return reply(200, { rules: rules.length });
    }
    if (url.pathname === '/__kestrow/faults' && req.method === 'DELETE') {
      for (let i = rules.length - 1; i >= 0; --i) {
        if (rules[i].bucket === bucket) {
          rules.splice(i, 1);
        }
      }
      return reply(200, {});
    }
    if (url.pathname === '/__kestrow/settings' && req.method === 'POST') {
      settings.set(bucket, { ...(settings.get(bucket) || {}), ...(await readJson(req)) });
      return reply(200, settings.get(bucket));
    }
    if (url.pathname === '/__kestrow/settings' && req.method === 'DELETE') {
      settings.delete(bucket);
      return reply(200, {});
    }
    if (url.pathname === '/__kestrow/log' && req.method === 'GET') {
      return reply(200, logs.get(bucket) || []);
    }
    if (url.pathname === '/__kestrow/log' && req.method === 'DELETE') {
      logs.delete(bucket);
      return reply(200, {});
    }
    return reply(404, { error: 'no such control' });
  } catch (err) {
    return reply(400, { error: String(err) });
  }
}

function note(req, t) {
  if (!logs.has(t.bucket)) {
    logs.set(t.bucket, []);
  }
  const log = logs.get(t.bucket);
  const entry = {
    method: req.method,
    key: t.key,
    query: t.search,
    range: req.headers.range || '',
    length: Number(req.headers['content-length'] || 0),
    at: Date.now(),
    received: 0,
  };
  log.push(entry);
  if (log.length > MaxLogged) {
    log.shift();
  }
  // The HTTP parser pushes each piece of body as it reads it off the
  // connection: what the server has taken, whoever consumes it later.
  const push = req.push.bind(req);
  req.push = (chunk, encoding) => {
    if (chunk) {
      entry.received += chunk.length;
    }
    return push(chunk, encoding);
  };
}

// Replaces res.write and res.end by versions that pass each piece of body
// through `each`, an async function that writes it (or not) with `write`.
function interceptBody(res, each) {
  const write = res.write.bind(res);
  const end = res.end.bind(res);
  let chain = Promise.resolve();
  res.write = (chunk, encoding, callback) => {
    if (typeof encoding === 'function') {
      callback = encoding;
      encoding = undefined;
    }
    const bytes = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, encoding);
    chain = chain.then(() => each(bytes, write)).then(() => {
      if (callback) {
        callback();
      }
      res.emit('drain');
    });
    return false;
  };
  res.end = (chunk, encoding, callback) => {
    if (typeof chunk === 'function') {
      callback = chunk;
      chunk = undefined;
    } else if (typeof encoding === 'function') {
      callback = encoding;
      encoding = undefined;
    }
    if (chunk) {
      res.write(chunk, encoding);
    }
    chain = chain.then(() => {
      if (!res.destroyed && !res.socket?.destroyed) {
        end(callback);
      }
    });
    return res;
  };
}

function applyRule(rule, req, res, handle) {
  switch (rule.action) {
    case 'status': {
      // The request's own body is read and dropped first, as a server does.
      req.resume();
      req.on('end', () => {
        const headers = { 'Content-Type': 'application/xml' };
        if (rule.retryAfter !== undefined) {
          headers['Retry-After'] = String(rule.retryAfter);
        }
        if (rule.retryAfterIn !== undefined) {
          headers['Retry-After'] = new Date(Date.now() + rule.retryAfterIn * 1000).toUTCString();
        }
        res.writeHead(rule.status, headers);
        res.end(
          '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InjectedFault</Code>' +
            `<Message>Fault injected by the test</Message></Error>`,
        );
      });
      return;
    }
    case 'hold': {
      let gone = false;
      res.on('close', () => (gone = true));
      setTimeout(() => {
        if (!gone) {
          handle(req, res);
        }
      }, rule.ms);
      return;
    }
    case 'throttle': {
      const slice = Math.max(1, Math.floor(rule.bytesPerSecond / 20));
      interceptBody(res, async (bytes, write) => {
        for (let i = 0; i < bytes.length && !res.destroyed; i += slice) {
          write(bytes.subarray(i, i + slice));
          await sleep((Math.min(slice, bytes.length - i) * 1000) / rule.bytesPerSecond);
        }
      });
      return handle(req, res);
    }
    case 'reset': {
      let sent = 0;
      interceptBody(res, async (bytes, write) => {
        if (sent >= rule.afterBytes) {
          return;
        }
        const room = rule.afterBytes - sent;
        sent += Math.min(room, bytes.length);
        write(bytes.subarray(0, room));
        if (sent >= rule.afterBytes) {
          await sleep(20);
          req.socket.resetAndDestroy();
        }
      });
      return handle(req, res);
    }
    case 'reset-request': {
      let received = 0;
      req.on('data', chunk => {
        received += chunk.length;
        if (received >= rule.afterBytes && !req.socket.destroyed) {
          req.socket.resetAndDestroy();
        }
      });
      req.on('end', () => {
        if (!req.socket.destroyed) {
          req.socket.resetAndDestroy();
        }
      });
      return;
    }
    case 'lose-answer': {
      res.writeHead = () => res;
      res.write = () => true;
      res.end = () => {
        req.socket.resetAndDestroy();
        return res;
      };
      return handle(req, res);
    }
    case 'throttle-request': {
      req.kestrowBytesPerSecond = rule.bytesPerSecond;
      return handle(req, res);
    }
    case 'ignore-range': {
      delete req.headers.range;
      return handle(req, res);
    }
    default:
      res.writeHead(500);
      res.end(`unknown fault action ${rule.action}`);
  }
}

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

// A completion of an upload that is gone is answered NoSuchUpload, as S3
// does; s3rver itself fails on it with a 500.
function isMultipartExtra(store, req, t) {
  const uploadGone = () =>
    !fs.existsSync(path.join(store.getResourcePath(t.bucket, undefined, 'uploads'), t.query.get('uploadId'), 'key'));
  return (
    (req.method === 'POST' && t.key && t.query.has('uploadId') && uploadGone()) ||
    (req.method === 'DELETE' && t.key && t.query.has('uploadId')) ||
    (req.method === 'GET' && t.key && t.query.has('uploadId')) ||
    (req.method === 'GET' && !t.key && t.query.has('uploads'))
  );
}

// A DELETE of an object with If-Match, where the bucket honours it.
function isConditionalDelete(req, t) {
  return (
    req.method === 'DELETE' &&
    t.key &&
    !t.query.has('uploadId') &&
    req.headers['if-match'] !== undefined &&
    (settings.get(t.bucket) || {}).honourIfMatch
  );
}

async function conditionalDelete(store, req, res, t, koa) {
  const metadata = await store.getMetadata(t.bucket, t.key).catch(() => null);
  if (!metadata) {
    req.resume();
    return xml(res, 404, `<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>`);
  }
  const wanted = req.headers['if-match'].trim();
  if (wanted !== '*' && wanted.replace(/"/g, '') !== metadata.etag.replace(/"/g, '')) {
    req.resume();
    return xml(res, 412, `<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions ` +
      `you specified did not hold</Message><Condition>If-Match</Condition></Error>`);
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
    if (isConditionalDelete(req, t)) {
      return conditionalDelete(store, req, res, t, koa).catch(err =>
        xml(res, 500, `<Error><Message>${err}</Message></Error>`),
      );
    }
    return koa(req, res);
  };
  return (req, res) => {
    if (req.url.startsWith('/__kestrow/')) {
      return control(req, res);
    }
    const t = target(req);
    note(req, t);
    const offset = (settings.get(t.bucket) || {}).clockOffsetMs;
    if (offset) {
      res.setHeader('Date', new Date(Date.now() + offset).toUTCString());
    }
    const rule = takeRule(req, t);
    return rule ? applyRule(rule, req, res, handle) : handle(req, res);
  };
};

process.argv.splice(1, 1, require.resolve('s3rver/bin/s3rver.js'));
require('s3rver/bin/s3rver.js');
