// The sealed form the pages share with the computer (pages/ChunkStream.h):
// a stream of the name's length (2 bytes), the name and the file's bytes, cut
// into chunks of 65,520 bytes, each sealed with AES-256-GCM into 65,536 bytes
// under a nonce of its index (8 bytes) and a last-chunk flag.
const KestrowChunks = (() => {
  'use strict';
  const plainBytes = 65520;
  const tagBytes = 16;
  const sealedBytes = plainBytes + tagBytes;
  const utf8 = new TextEncoder();

  function nonce(index, last) {
    const bytes = new Uint8Array(12);
    const view = new DataView(bytes.buffer);
    view.setUint32(0, Math.floor(index / 0x100000000));
    view.setUint32(4, index >>> 0);
    bytes[11] = last ? 1 : 0;
    return bytes;
  }

  function chunkCount(plainLength) {
    return Math.max(1, Math.ceil(plainLength / plainBytes));
  }

  function sealedLength(plainLength) {
    return plainLength + tagBytes * chunkCount(plainLength);
  }

  // The plain stream's length for a sealed one, or -1 when none has it.
  function plainLength(sealed) {
    const chunks = Math.ceil(sealed / sealedBytes);
    if (chunks === 0 || sealed - (chunks - 1) * sealedBytes <= tagBytes) {
      return -1;
    }
    return sealed - chunks * tagBytes;
  }

  function header(name) {
    const bytes = utf8.encode(name);
    const out = new Uint8Array(2 + bytes.length);
    out[0] = bytes.length >> 8;
    out[1] = bytes.length & 0xff;
    out.set(bytes, 2);
    return out;
  }

  // The key of the fragment (base64url of 32 bytes), or null.
  async function importKey(text, usages) {
    if (!/^[A-Za-z0-9_-]{43}$/.test(text || '')) {
      return null;
    }
    const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '=');
    const raw = Uint8Array.from(binary, c => c.charCodeAt(0));
    return usages === 'derive'
      ? crypto.subtle.importKey('raw', raw, 'HKDF', false, ['deriveKey'])
      : crypto.subtle.importKey('raw', raw, 'AES-GCM', false, usages);
  }

  // The key of one file of a drop: HKDF-SHA256 of the drop's key and the file's salt.
  function fileKey(dropKey, salt) {
    return crypto.subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt, info: utf8.encode('Kestrow drop file') },
      dropKey, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  }

  async function seal(key, index, last, plain) {
    return new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce(index, last) }, key, plain));
  }

  // The plain bytes, or null when the chunk does not open there.
  async function open(key, index, last, sealed) {
    try {
      return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce(index, last) }, key, sealed));
    } catch (e) {
      return null;
    }
  }

  return { plainBytes, sealedBytes, tagBytes, chunkCount, sealedLength, plainLength, header, importKey, fileKey,
    seal, open };
})();
