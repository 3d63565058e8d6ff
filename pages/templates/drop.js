// The drop's page: files chosen on a phone go to the computer that opened the
// drop, through the bucket this page came from. What it may upload is in the
// ticket, whose link the address's fragment carries (never sent to a server):
// fixed-size objects, each with a link signed for its length and type.
(() => {
  'use strict';
  const { language, T, $, size, say, base } = KestrowPage;
  const utf8 = new TextEncoder();

  const fragment = KestrowPage.takeFragment();
  const queryText = /^[A-Za-z0-9%&=._~-]+$/;

  let ticket = null;
  let dropKey = null;
  let ended = false;
  const queue = [];
  let running = false;

  function link(key, signed) {
    const query = signed.method === 'GET' ? ticket.get : ticket.put;
    return base + key + '?' + query + '&X-Amz-Signature=' + signed.sig;
  }

  function end(text) {
    ended = true;
    $('pickers').hidden = true;
    say(text, 'bad');
  }

  const pause = ms => new Promise(resolve => setTimeout(resolve, ms));

  // One request, tried again after a failure that may pass (the network, a
  // 5xx, a 429) with growing pauses. A refusal (403: the drop has ended)
  // ends the drop here.
  async function request(url, options, onRetry) {
    for (let attempt = 1; ; attempt += 1) {
      let response = null;
      try {
        response = await fetch(url, { ...options, cache: 'no-store', credentials: 'omit', redirect: 'error' });
      } catch (e) {
        response = null;
      }
      if (response && (response.ok || response.status === 404)) {
        return response;
      }
      if (response && response.status === 403) {
        throw new Ended(T('ended'));
      }
      if ((response && response.status < 500 && response.status !== 429) || attempt === 6) {
        throw new Error(response ? 'HTTP ' + response.status : T('offline'));
      }
      if (onRetry) {
        onRetry();
      }
      await pause(Math.min(8000, 500 * 2 ** attempt));
    }
  }

  class Ended extends Error {}

  function put(key, signature, bytes, onRetry) {
    return request(link(key, { method: 'PUT', sig: signature }), {
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: bytes,
    }, onRetry).then(response => {
      if (!response.ok) {
        throw new Error('HTTP ' + response.status);
      }
    });
  }

  function padded(text, length) {
    const bytes = utf8.encode(text);
    if (bytes.length > length) {
      throw new Error('record too long');
    }
    const out = new Uint8Array(length).fill(32);
    out.set(bytes);
    return out;
  }

  // The doorbell: what was claimed so far (blocks, file slots, bytes) and a
  // random word that changes at each write. Gone means the drop was stopped.
  async function readBell() {
    const response = await request(link('bell', { method: 'GET', sig: ticket.sig.bellGet }), { method: 'GET' });
    if (response.status === 404) {
      throw new Ended(T('stopped'));
    }
    const bell = JSON.parse(await response.text());
    for (const field of ['b', 'f', 'u']) {
      if (!Number.isSafeInteger(bell[field]) || bell[field] < 0) {
        throw new Error('bell');
      }
    }
    return bell;
  }

  function word() {
    return Array.from(crypto.getRandomValues(new Uint8Array(8)), b => b.toString(16).padStart(2, '0')).join('');
  }

  async function writeBell(bell) {
    const text = JSON.stringify({ b: bell.b, f: bell.f, u: bell.u, n: bell.n });
    await put('bell', ticket.sig.bellPut, padded(text, ticket.bellBytes));
  }

  // Claims a file slot and its blocks: written, then read back, so that two
  // pages at one moment never take the same ones.
  async function claim(blocks, bytes) {
    for (let attempt = 0; attempt < 8; attempt += 1) {
      const bell = await readBell();
      if (bell.f >= ticket.files) {
        throw new Error(T('tooMany'));
      }
      if (bell.b + blocks > ticket.blocks || bell.u + bytes > ticket.max) {
        throw new Error(T('tooLarge', size(Math.max(0, ticket.max - bell.u)), size(ticket.max)));
      }
      const mine = { b: bell.b + blocks, f: bell.f + 1, u: bell.u + bytes, n: word() };
      await writeBell(mine);
      const now = await readBell();
      if (now.n === mine.n) {
        return { firstBlock: bell.b, slot: bell.f };
      }
      await pause(300 + Math.random() * 700);
    }
    throw new Error(T('busy'));
  }

  // Rings once a file is complete: the counters as they stand, a new word.
  async function ring() {
    const bell = await readBell();
    bell.n = word();
    await writeBell(bell);
  }

  // The bytes the file's stream holds in [offset, offset + length), zeros past
  // its end: the file itself, or its sealed stream.
  function reader(file, key, name) {
    if (!key) {
      return { length: file.size, read: (offset, length) => file.slice(offset, offset + length).arrayBuffer() };
    }
    const head = KestrowChunks.header(name);
    const plainLength = head.length + file.size;
    const chunks = KestrowChunks.chunkCount(plainLength);
    async function plainRange(start, end) {
      const out = new Uint8Array(end - start);
      let at = 0;
      if (start < head.length) {
        const part = head.subarray(start, Math.min(end, head.length));
        out.set(part, 0);
        at = part.length;
      }
      const from = Math.max(start, head.length) - head.length;
      const to = end - head.length;
      if (to > from) {
        out.set(new Uint8Array(await file.slice(from, to).arrayBuffer()), at);
      }
      return out;
    }
    return {
      length: KestrowChunks.sealedLength(plainLength),
      async read(offset, length) {
        const parts = [];
        const first = offset / KestrowChunks.sealedBytes;
        const count = Math.ceil(length / KestrowChunks.sealedBytes);
        for (let index = first; index < first + count && index < chunks; index += 1) {
          const start = index * KestrowChunks.plainBytes;
          const plain = await plainRange(start, Math.min(plainLength, start + KestrowChunks.plainBytes));
          parts.push(await KestrowChunks.seal(key, index, index === chunks - 1, plain));
        }
        const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
        let at = 0;
        for (const part of parts) {
          out.set(part, at);
          at += part.length;
        }
        return out.buffer;
      },
    };
  }

  // A name that fits the computer's file names: at most 255 bytes of UTF-8,
  // cut before its extension.
  function fittedName(name) {
    if (utf8.encode(name).length <= 255) {
      return name;
    }
    const dot = name.lastIndexOf('.');
    const extension = dot > 0 && name.length - dot <= 16 ? name.slice(dot) : '';
    let stem = Array.from(name.slice(0, name.length - extension.length));
    while (stem.length && utf8.encode(stem.join('') + extension).length > 255) {
      stem.pop();
    }
    return stem.join('') + extension;
  }

  function hex(buffer) {
    return Array.from(new Uint8Array(buffer), b => b.toString(16).padStart(2, '0')).join('');
  }

  async function send(entry) {
    const name = fittedName(entry.file.name || 'file');
    let salt = null;
    let key = null;
    if (ticket.sealed) {
      salt = crypto.getRandomValues(new Uint8Array(16));
      key = await KestrowChunks.fileKey(dropKey, salt);
    }
    const stream = reader(entry.file, key, name);
    const granule = ticket.granule;
    const total = Math.ceil(stream.length / granule) * granule;
    const blocks = Math.floor(total / ticket.blockBytes);
    const { firstBlock, slot } = await claim(blocks, entry.file.size);
    // Blocks first, then the rest in pieces of a granule times a power of
    // two, the largest first: each object has the length its link was signed for.
    const pieces = [];
    for (let i = 0; i < blocks; i += 1) {
      pieces.push({ key: 'b' + (firstBlock + i), sig: ticket.sig.b[firstBlock + i], length: ticket.blockBytes });
    }
    let rest = (total - blocks * ticket.blockBytes) / granule;
    for (let j = ticket.sig.t[slot].length - 1; j >= 0; j -= 1) {
      if (rest & (1 << j)) {
        pieces.push({ key: 't' + slot + '-' + j, sig: ticket.sig.t[slot][j], length: granule << j });
      }
    }
    let offset = 0;
    for (const piece of pieces) {
      piece.offset = offset;
      offset += piece.length;
    }
    const digests = new Array(pieces.length);
    let sent = 0;
    const show = () => entry.show(T('sending', size(Math.min(sent, stream.length)), size(stream.length)), sent / Math.max(1, total));
    show();
    let next = 0;
    async function worker() {
      while (next < pieces.length) {
        const index = next;
        next += 1;
        const piece = pieces[index];
        const bytes = new Uint8Array(piece.length);
        const start = piece.offset;
        const end = Math.min(stream.length, start + piece.length);
        if (end > start) {
          bytes.set(new Uint8Array(await stream.read(start, end - start)));
        }
        if (!key) {
          digests[index] = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        }
        await put(piece.key, piece.sig, bytes, () => entry.show(T('retrying'), sent / Math.max(1, total)));
        sent += piece.length;
        show();
      }
    }
    await Promise.all([worker(), worker(), worker()]);
    const record = { v: 1, first: firstBlock };
    if (key) {
      record.sealed = stream.length;
      record.salt = btoa(String.fromCharCode(...salt));
    } else {
      const all = new Uint8Array(32 * digests.length);
      digests.forEach((digest, i) => all.set(digest, 32 * i));
      record.name = name;
      record.size = entry.file.size;
      record.sha256 = hex(await crypto.subtle.digest('SHA-256', all));
    }
    await put('f' + slot, ticket.sig.f[slot], padded(JSON.stringify(record), ticket.recordBytes));
    await ring();
  }

  function addRow(file) {
    const item = document.createElement('li');
    const title = document.createElement('div');
    title.className = 'name';
    title.textContent = file.name;
    const line = document.createElement('div');
    line.className = 'line';
    const words = document.createElement('span');
    words.textContent = T('waiting');
    const amount = document.createElement('span');
    amount.textContent = size(file.size);
    line.append(words, amount);
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = 0;
    item.append(title, line, bar);
    $('list').append(item);
    return {
      file,
      show(text, fraction, kind) {
        words.textContent = text;
        words.className = kind || '';
        if (fraction !== undefined) {
          bar.value = fraction;
        }
      },
    };
  }

  function refreshState() {
    if (ended) {
      return;
    }
    if (running || queue.length) {
      say(T('keepOpen'), 'warn');
    } else if ($('list').children.length) {
      say(T('allDone'), 'good');
    } else {
      say('');
    }
  }

  async function drain() {
    if (running) {
      return;
    }
    running = true;
    refreshState();
    while (queue.length) {
      const entry = queue.shift();
      if (ended) {
        entry.show(T('notSent', T('endedShort')), 0, 'bad');
        continue;
      }
      try {
        await send(entry);
        entry.show(T('done'), 1, 'good');
      } catch (e) {
        if (e instanceof Ended) {
          end(e.message);
        }
        entry.show(T('notSent', e.message), undefined, 'bad');
      }
    }
    running = false;
    refreshState();
  }

  function pick(input) {
    for (const file of Array.from(input.files || [])) {
      queue.push(addRow(file));
    }
    input.value = '';
    drain();
  }

  async function start() {
    $('kind').textContent = ' · ' + T('kind');
    $('title').textContent = T('loading');
    const ticketQuery = fragment.get('t') || '';
    if (!queryText.test(ticketQuery)) {
      $('title').textContent = T('incomplete');
      return;
    }
    let response = null;
    try {
      response = await fetch(base + 'ticket.json?' + ticketQuery, { cache: 'no-store', credentials: 'omit' });
    } catch (e) {
      response = null;
    }
    if (!response || !response.ok) {
      $('title').textContent = response && (response.status === 403 || response.status === 404) ? T('endedTitle') : T('incomplete');
      return;
    }
    ticket = JSON.parse(await response.text());
    if (ticket.v !== 1 || !queryText.test(ticket.get) || !queryText.test(ticket.put)) {
      $('title').textContent = T('incomplete');
      return;
    }
    $('title').textContent = T('title', ticket.to);
    const until = new Date(ticket.expires * 1000);
    const today = until.toDateString() === new Date().toDateString();
    const clock = today ? until.toLocaleTimeString(language, { hour: '2-digit', minute: '2-digit' })
      : until.toLocaleString(language, { weekday: 'long', hour: '2-digit', minute: '2-digit' });
    $('lead').textContent = T('lead', clock, size(ticket.max), ticket.files);
    if (ticket.sealed) {
      if (!window.crypto || !crypto.subtle) {
        $('title').textContent = T('noCrypto');
        return;
      }
      dropKey = await KestrowChunks.importKey(fragment.get('k'), 'derive');
      if (!dropKey) {
        $('title').textContent = T('incomplete');
        return;
      }
      $('sealed').textContent = T('sealed');
      $('sealed').hidden = false;
    }
    if (Date.now() >= until.getTime()) {
      end(T('ended'));
      return;
    }
    $('photosLabel').textContent = T('photos');
    $('filesLabel').textContent = T('files');
    $('pickers').hidden = false;
    $('photos').addEventListener('change', () => pick($('photos')));
    $('files').addEventListener('change', () => pick($('files')));
    setTimeout(() => {
      if (!running && !queue.length) {
        end(T('ended'));
      }
    }, Math.max(0, until.getTime() - Date.now()));
  }

  start().catch(e => say(String(e && e.message || e), 'bad'));
})();
