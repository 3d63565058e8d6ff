'use strict';

// Faults on demand and a log of requests, in front of any S3 server on
// loopback (s3rver through s3rver-start.js, the RADOS Gateway through
// rgw-proxy.js), so that tests can hold a transfer in mid-flight or make it
// fail without racing sleeps. A test posts rules to /__kestrow/faults:
//   {"bucket": "b", "method": "GET", "key": "k", "query": "partNumber",
//    "times": 1, "action": ...}
// where method, key, keyPrefix (the key must begin with it), query (a query
// parameter that must be present), style ("virtual": the bucket in the host
// name, "path": in the path),
// queryMatch (a regular expression the query string must match, its "?"
// included), ranged (true: only requests with a Range header; false: only
// without) and rangeMatch (a regular expression the Range header must match) are
// optional filters, times is how many requests the rule applies to (-1:
// every one), and action is one of
//   {"action": "status", "status": 503, "retryAfter": "1"}  answer at once,
//                                       with an S3 error document whose
//                                       "code", "message" and "region" may be
//                                       given (InjectedFault by default);
//                                       "retryAfterIn": 2 gives Retry-After as
//                                       the HTTP date 2 s after the answer
//   {"action": "region", "region": "eu-central-1"}  refuse a request signed
//                                       for another region as a server of
//                                       that region does (400
//                                       AuthorizationHeaderMalformed, naming
//                                       it); pass the others on
//   {"action": "hold", "ms": 30000}     wait before handling; a client that
//                                       goes away meanwhile is dropped unheard
//   {"action": "throttle", "bytesPerSecond": 65536}  a slow answer body
//   {"action": "reset", "afterBytes": 1000}          reset the connection
//                                       after that many bytes of answer body
//   {"action": "reset-request", "afterBytes": 1000}  ... of request body
//   {"action": "throttle-request", "bytesPerSecond": 65536}  a server that
//                                       takes the request body slowly (the
//                                       server reads req.kestrowBytesPerSecond)
//   {"action": "lose-answer"}           handle the request, then close the
//                                       connection instead of answering:
//                                       done, and the client never knows
//   {"action": "ignore-range"}          answer a range request with the
//                                       whole object, as servers without
//                                       range support do
// DELETE /__kestrow/faults?bucket=b removes the bucket's rules.
// POST /__kestrow/settings?bucket=b with a JSON body sets behaviours a test
// may switch on for a bucket (the server applies those it knows; see its
// launcher); {"clockOffsetMs": 600000} makes the server's clock (its Date
// header) run this far ahead, here for every server; {"ignoreConditions":
// true} makes it ignore If-Match and If-None-Match, as some servers do (a
// proxy in front of a server drops them and signs the request again with
// the user's secret, see resignWithout); {"forceDownload": true} answers
// every GET as a file to save (application/octet-stream, attachment),
// whatever content type the request asks for, as providers that refuse to
// serve pages do. DELETE forgets them.
// GET /__kestrow/log?bucket=b lists the requests the bucket received
// (method, key, query, range, length, region: of the signature, style, at:
// milliseconds since the epoch, received: the bytes of its body read off the
// connection so far, ifNoneMatch: that header, status: of the answer once
// sent, 0 before, clientPort: the port of the connection it came on, which
// tells requests on one kept connection from those on new ones); DELETE on
// it empties the list.

const crypto = require('crypto');
const { Transform } = require('stream');

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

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
  return {
    bucket,
    key: segments.join('/'),
    query: url.searchParams,
    search: url.search,
    style: vhost ? 'virtual' : 'path',
  };
}

function takeRule(req, t) {
  const index = rules.findIndex(
    rule =>
      rule.bucket === t.bucket &&
      (!rule.method || rule.method === req.method) &&
      (rule.key === undefined || rule.key === t.key) &&
      (rule.keyPrefix === undefined || t.key.startsWith(rule.keyPrefix)) &&
      (rule.style === undefined || rule.style === t.style) &&
      (!rule.query || t.query.has(rule.query)) &&
      (rule.queryMatch === undefined || new RegExp(rule.queryMatch).test(t.search)) &&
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

// The region of the request's signature ("AWS4-HMAC-SHA256 Credential=KEY/DATE/REGION/s3/aws4_request").
function signedRegion(req) {
  const credential = /Credential=[^/]*\/[^/]*\/([^/]*)\//.exec(req.headers.authorization || '');
  return credential ? credential[1] : '';
}

function note(req, res, t) {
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
    region: signedRegion(req),
    payloadHash: req.headers['x-amz-content-sha256'] || '',
    style: t.style,
    at: Date.now(),
    received: 0,
    ifNoneMatch: req.headers['if-none-match'] || '',
    status: 0,
    clientPort: req.socket.remotePort || 0,
  };
  log.push(entry);
  res.on('finish', () => {
    entry.status = res.statusCode;
  });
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

function errorDocument(code, message, region) {
  return (
    `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message>` +
    (region ? `<Region>${region}</Region>` : '') +
    '</Error>'
  );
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
        res.end(errorDocument(rule.code || 'InjectedFault', rule.message || 'Fault injected by the test', rule.region));
      });
      return;
    }
    case 'region': {
      const region = signedRegion(req);
      if (region === rule.region) {
        return handle(req, res);
      }
      req.resume();
      req.on('end', () => {
        res.writeHead(400, { 'Content-Type': 'application/xml' });
        res.end(
          errorDocument(
            'AuthorizationHeaderMalformed',
            `The authorization header is malformed; the region '${region}' is wrong; expecting '${rule.region}'.`,
            rule.region,
          ),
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

// An answer that a browser saves instead of showing, whatever the request asked.
function forcingDownload(res) {
  const writeHead = res.writeHead.bind(res);
  res.writeHead = (status, ...rest) => {
    for (const headers of rest.filter(part => part && typeof part === 'object')) {
      for (const name of Object.keys(headers)) {
        if (/^content-(type|disposition)$/i.test(name)) {
          delete headers[name];
        }
      }
    }
    res.setHeader('Content-Type', 'application/octet-stream');
    res.setHeader('Content-Disposition', 'attachment');
    return writeHead(status, ...rest);
  };
}

// The server's request handler with the faults, the log and the control
// requests in front of `handle`, the server's own.
function withFaults(handle) {
  return (req, res) => {
    if (req.url.startsWith('/__kestrow/')) {
      return control(req, res);
    }
    const t = target(req);
    note(req, res, t);
    const offset = settingsOf(t.bucket).clockOffsetMs;
    if (offset) {
      res.setHeader('Date', new Date(Date.now() + offset).toUTCString());
    }
    if (settingsOf(t.bucket).forceDownload && req.method === 'GET') {
      forcingDownload(res);
    }
    const rule = takeRule(req, t);
    return rule ? applyRule(rule, req, res, handle) : handle(req, res);
  };
}

const hmac = (key, text) => crypto.createHmac('sha256', key).update(text).digest();
const sha256Hex = text => crypto.createHash('sha256').update(text).digest('hex');

// Drops the named headers from a request signed with AWS Signature V4, and
// signs it again with the secret of its access key (secrets: key -> secret):
// what the server then gets is the request a client sends without them. The
// path and the query are kept as the client encoded them, which is how it
// signed them (its query in canonical order already). False when the request is not signed so, or with another key.
function resignWithout(req, names, secrets) {
  const auth = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/([^/]+)\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=[0-9a-f]+$/.exec(
    req.headers.authorization || '',
  );
  if (!auth || !secrets.has(auth[1])) {
    return false;
  }
  const [, accessKey, day, region, service, signedList] = auth;
  for (const name of names) {
    delete req.headers[name];
  }
  const signed = signedList.split(';').filter(name => !names.includes(name));
  const [path, query = ''] = req.url.split('?', 2);
  const canonicalQuery = query
    .split('&')
    .filter(part => part)
    .map(part => (part.includes('=') ? part : `${part}=`))
    .join('&');
  const canonicalHeaders = signed.map(name => `${name}:${String(req.headers[name] || '').trim()}\n`).join('');
  const canonical = [req.method, path, canonicalQuery, canonicalHeaders, signed.join(';'),
    req.headers['x-amz-content-sha256'] || sha256Hex('')].join('\n');
  const scope = `${day}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', req.headers['x-amz-date'], scope, sha256Hex(canonical)].join('\n');
  const key = hmac(hmac(hmac(hmac(`AWS4${secrets.get(accessKey)}`, day), region), service), 'aws4_request');
  const signature = crypto.createHmac('sha256', key).update(toSign).digest('hex');
  req.headers.authorization =
    `AWS4-HMAC-SHA256 Credential=${accessKey}/${scope}, SignedHeaders=${signed.join(';')}, Signature=${signature}`;
  return true;
}

// What a test switched on for the bucket.
function settingsOf(bucket) {
  return settings.get(bucket) || {};
}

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

module.exports = { target, withFaults, settingsOf, throttledBody, resignWithout };
