// A sealed link's page: fetches the sealed file from the bucket it came from,
// opens it chunk by chunk with the key of the address's fragment (never sent
// to a server), and saves it under its name: streamed to disk where the
// browser has the file-saving API, else held in memory up to a limit. A chunk
// that does not open stops it all, and nothing is saved.
(() => {
  'use strict';
  const share = JSON.parse(document.getElementById('share').textContent);
  const { language, T, $, size, say, base } = KestrowPage;
  const keyText = KestrowPage.takeFragment().get('k');
  const dataUrl = base + 'sealed?' + share.data;
  const C = KestrowChunks;

  class Refused extends Error {}

  // Opens the stream's chunks as they come, in order; the name first, then
  // the file's bytes to `write`. The sealed length says which chunk is last.
  function opener(key, sealedLength, write) {
    const chunks = Math.ceil(sealedLength / C.sealedBytes);
    const plainLength = C.plainLength(sealedLength);
    if (plainLength < 2) {
      throw new Refused(T('damaged'));
    }
    let index = 0;
    let pending = new Uint8Array(0);
    let header = null;
    let name = null;
    let nameLength = -1;
    async function take(plain) {
      let rest = plain;
      if (name === null) {
        const joined = new Uint8Array((header ? header.length : 0) + rest.length);
        if (header) {
          joined.set(header);
        }
        joined.set(rest, header ? header.length : 0);
        header = joined;
        if (header.length >= 2 && nameLength < 0) {
          nameLength = (header[0] << 8) | header[1];
        }
        if (nameLength < 0 || header.length < 2 + nameLength) {
          return;
        }
        name = new TextDecoder('utf-8', { fatal: true }).decode(header.subarray(2, 2 + nameLength));
        rest = header.subarray(2 + nameLength);
      }
      if (rest.length) {
        await write(rest);
      }
    }
    return {
      plainBytes: plainLength,
      name: () => name,
      async add(bytes) {
        const joined = new Uint8Array(pending.length + bytes.length);
        joined.set(pending);
        joined.set(bytes, pending.length);
        pending = joined;
        for (;;) {
          const last = index === chunks - 1;
          const want = last ? sealedLength - index * C.sealedBytes : C.sealedBytes;
          if (index >= chunks || pending.length < want) {
            break;
          }
          const plain = await C.open(key, index, last, pending.subarray(0, want));
          if (!plain) {
            throw new Refused(index === 0 ? T('wrongKey') : T('damaged'));
          }
          pending = pending.slice(want);
          index += 1;
          await take(plain);
        }
        if (index === chunks && pending.length) {
          throw new Refused(T('damaged'));
        }
      },
      finish() {
        if (index !== chunks || pending.length || name === null) {
          throw new Refused(T('damaged'));
        }
      },
    };
  }

  // The whole sealed file, as it comes: its length from the answer.
  async function fetchSealed(onBytes) {
    const response = await fetch(dataUrl, { cache: 'no-store', credentials: 'omit', redirect: 'error' });
    if (response.status === 403 || response.status === 404) {
      throw new Refused(T('ended'));
    }
    if (!response.ok) {
      throw new Error('HTTP ' + response.status);
    }
    const length = Number(response.headers.get('content-length'));
    if (!Number.isSafeInteger(length) || length !== share.size) {
      // What the bucket holds is not what was sealed: cut, or extended.
      throw new Refused(T('damaged'));
    }
    return { length, reader: response.body.getReader(), onBytes };
  }

  async function pump(key, sink) {
    const { length, reader } = await fetchSealed();
    const stream = opener(key, length, sink.write);
    let done = 0;
    $('progress').hidden = false;
    for (;;) {
      const { value, done: finished } = await reader.read();
      if (finished) {
        break;
      }
      done += value.length;
      $('progress').value = done / Math.max(1, length);
      await stream.add(value);
    }
    stream.finish();
    return stream.name();
  }

  // The file-saving API: written as it opens, thrown away unless it all opened.
  async function saveStreamed(key, suggested) {
    let handle;
    try {
      handle = await window.showSaveFilePicker({ suggestedName: suggested });
    } catch (e) {
      return false; // the user closed the dialog
    }
    const writable = await handle.createWritable();
    try {
      await pump(key, { write: bytes => writable.write(bytes) });
      await writable.close();
      return true;
    } catch (e) {
      await writable.abort();
      throw e;
    }
  }

  // Held in memory, then given to the browser to save once it all opened.
  async function saveInMemory(key, suggested) {
    const parts = [];
    await pump(key, { write: bytes => { parts.push(bytes.slice()); } });
    const url = URL.createObjectURL(new Blob(parts, { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = suggested;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return true;
  }

  async function start() {
    $('kind').textContent = ' · ' + T('kind');
    $('title').textContent = T('loading');
    $('note').textContent = T('note');
    if (!window.crypto || !crypto.subtle) {
      $('title').textContent = T('noCrypto');
      return;
    }
    const key = await C.importKey(keyText, ['decrypt']);
    if (!key) {
      $('title').textContent = T('incomplete');
      return;
    }
    // The name comes with the first chunk: read it now, as a check of the key too.
    let name = null;
    try {
      const first = await fetch(dataUrl, { cache: 'no-store', credentials: 'omit', redirect: 'error',
        headers: { Range: 'bytes=0-' + (C.sealedBytes - 1) } });
      if (first.status === 403 || first.status === 404) {
        throw new Refused(T('ended'));
      }
      const bytes = new Uint8Array(await first.arrayBuffer());
      const chunks = Math.ceil(share.size / C.sealedBytes);
      const plain = await C.open(key, 0, chunks === 1, bytes.subarray(0, Math.min(bytes.length, share.size)));
      if (!plain || plain.length < 2 || plain.length < 2 + ((plain[0] << 8) | plain[1])) {
        throw new Refused(T('wrongKey'));
      }
      name = new TextDecoder('utf-8', { fatal: true }).decode(plain.subarray(2, 2 + ((plain[0] << 8) | plain[1])));
    } catch (e) {
      $('title').textContent = T('notOpened');
      say(e instanceof Refused ? e.message : T('offline'), 'bad');
      return;
    }
    const plainSize = C.plainLength(share.size) - 2 - new TextEncoder().encode(name).length;
    $('title').textContent = name;
    $('lead').textContent = T('lead', size(plainSize), new Date(share.expires * 1000).toLocaleString(language,
      { dateStyle: 'medium', timeStyle: 'short' }));
    const streamed = typeof window.showSaveFilePicker === 'function';
    if (!streamed && plainSize > share.memoryLimit) {
      say(T('tooLarge', size(share.memoryLimit)), 'bad');
      return;
    }
    $('save').textContent = T('save');
    $('actions').hidden = false;
    $('save').addEventListener('click', async () => {
      $('save').disabled = true;
      say(T('opening'));
      try {
        const saved = streamed ? await saveStreamed(key, name) : await saveInMemory(key, name);
        say(saved ? T('saved') : '', saved ? 'good' : '');
      } catch (e) {
        say((e instanceof Refused ? e.message : T('offline')) + ' ' + T('nothingSaved'), 'bad');
      }
      $('save').disabled = false;
    });
  }

  start().catch(e => say(String(e && e.message || e), 'bad'));
})();
