#!/usr/bin/env node
'use strict';

// The RADOS Gateway as the tests reach it: every request passes through the
// faults and the request log of s3-faults.js on its way to the gateway, so
// that the tests that inject faults run against it as against s3rver.
//   node rgw-proxy.js --port PORT --upstream 127.0.0.1:RGW_PORT --keys STATE_DIR/keys
// The request goes on unchanged (the Host header included, which the
// signature covers); the answer comes back unchanged, through the faults.
const fs = require('fs');
const http = require('http');
const { withFaults, throttledBody, settingsOf, target, resignWithout } = require('./s3-faults');

function option(name) {
  const index = process.argv.indexOf(name);
  if (index < 0 || index + 1 >= process.argv.length) {
    console.error(`rgw-proxy.js: ${name} is missing`);
    process.exit(2);
  }
  return process.argv[index + 1];
}

const port = Number(option('--port'));
const [upstreamHost, upstreamPort] = option('--upstream').split(':');
const agent = new http.Agent({ keepAlive: true });
// The gateway's users, "KEY SECRET" a line, for the requests signed again.
const secrets = new Map(
  fs
    .readFileSync(option('--keys'), 'utf8')
    .split('\n')
    .filter(line => line.trim())
    .map(line => line.trim().split(/\s+/)),
);

function forward(req, res) {
  if (settingsOf(target(req).bucket).ignoreConditions) {
    // A server that ignores the conditions: the gateway never sees them.
    resignWithout(req, ['if-match', 'if-none-match'], secrets);
  }
  const upstream = http.request(
    { host: upstreamHost, port: Number(upstreamPort), method: req.method, path: req.url, headers: req.headers, agent },
    answer => {
      // A clock set ahead by the test replaces the gateway's Date.
      const ownDate = res.getHeader('date') !== undefined;
      const headers = {};
      for (let i = 0; i + 1 < answer.rawHeaders.length; i += 2) {
        const name = answer.rawHeaders[i];
        if (!(ownDate && name.toLowerCase() === 'date')) {
          headers[name] = answer.rawHeaders[i + 1];
        }
      }
      res.writeHead(answer.statusCode, answer.statusMessage, headers);
      answer.pipe(res);
      answer.on('error', () => res.destroy());
    },
  );
  upstream.on('error', () => res.destroy());
  // A client gone before the answer ended takes the gateway's request with it.
  res.on('close', () => {
    if (!res.writableFinished) {
      upstream.destroy();
    }
  });
  throttledBody(req).pipe(upstream);
}

http.createServer(withFaults(forward)).listen(port, '127.0.0.1');
