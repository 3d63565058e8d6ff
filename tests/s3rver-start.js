#!/usr/bin/env node
'use strict';

// Runs s3rver with one change to its file store: a PUT is answered only once
// the object's bytes are on disk, and they reach its path by a rename.
//
// The stock store answers as soon as the request body has been read, while
// the file is still being written (and truncated first). A GET sent right
// after the answer, as a test does, can then see a short or empty object with
// status 200. Real S3 gives read-after-write consistency, so the tests need
// the same from their server.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { pipeline, Readable, Transform } = require('stream');
const { promisify } = require('util');
const FilesystemStore = require('s3rver/lib/stores/filesystem');

const pipe = promisify(pipeline);

FilesystemStore.prototype.putObject = async function putObject(object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  const partPath = `${objectPath}.${process.pid}.${crypto.randomBytes(8).toString('hex')}.part`;
  const md5Context = crypto.createHash('md5');
  let size = 0;
  const source = Buffer.isBuffer(object.content) ? Readable.from([object.content]) : object.content;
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

process.argv.splice(1, 1, require.resolve('s3rver/bin/s3rver.js'));
require('s3rver/bin/s3rver.js');
