#!/usr/bin/env python3
"""A sealed link's page in a real browser (headless Chromium), on both test
servers: the file saved is the file shared, byte for byte (a small one, one
of several chunks, an empty one), through the browser's download or the
file-saving API; a changed chunk, a truncated file, a reordered chunk and a
wrong key are each refused with words on the page, and nothing is saved.

    sealed_share_browser_test.py --cli kestrow-cli --s3rver-state DIR --rgw-state DIR --out DIR
"""

import base64
import json
import os
import pathlib
import random
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.by import By

import browser_support as support

CLI, STATES, OUT = support.options_from(sys.argv)
PASSPHRASE = "quiet lantern orchard seventeen\n"
SEALED_CHUNK = 65536

# The browser as a phone's: no file-saving API, so the page holds the file in memory.
WITHOUT_SAVE_API = "delete window.showSaveFilePicker;"
# The file-saving API answered by a stand-in that keeps what the page writes.
SAVE_API_STAND_IN = """
window.savedChunks = []; window.savedState = 'none';
window.showSaveFilePicker = async options => ({
  async createWritable() {
    window.savedName = options.suggestedName; window.savedState = 'open';
    return {
      async write(bytes) { window.savedChunks.push(Array.from(bytes)); },
      async close() { window.savedState = 'closed'; },
      async abort() { window.savedChunks = []; window.savedState = 'aborted'; },
    };
  },
});
"""


class SealedLinkPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="kestrow-sealed-browser-"))
        cls.downloads = cls.work / "downloads"
        cls.downloads.mkdir()
        cls.browser = support.Browser(cls.downloads)
        cls.servers = {name: support.Server(name, STATES[name]) for name in support.SERVERS}
        rng = random.Random(47)
        cls.files = {"note.txt": "rendez-vous à 8 h, été 2026\n".encode(),
                     "several chunks.bin": rng.randbytes(3 * 65520 + 777),
                     "empty.txt": b""}
        (cls.work / "files").mkdir()
        for name, data in cls.files.items():
            (cls.work / "files" / name).write_bytes(data)
        cls.computers = {}

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def computer(self, server):
        if server.name not in self.computers:
            bucket = server.make_bucket(f"kestrow-sealed-{os.getpid()}-{server.name}")
            computer = support.Computer(CLI, self.work / server.name, server, bucket)
            computer.run("config", "--passphrase-stdin", stdin=PASSPHRASE)
            self.computers[server.name] = (computer, bucket)
        return self.computers[server.name]

    def share(self, computer, name):
        said = computer.run("share", "--for", "1h", str(self.work / "files" / name)).stdout
        self.assertIn("Sealed link:", said)
        link = said.strip().splitlines()[-1]
        self.assertIn("#k=", link)
        shares = json.loads(computer.run("shares", "--json").stdout)
        newest = [s for s in shares if s["sealed"]][-1]
        return link, newest["id"]

    def with_script(self, source):
        return self.browser.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": source})["identifier"]

    def without_script(self, identifier):
        self.browser.cdp("Page.removeScriptToEvaluateOnNewDocument", {"identifier": identifier})

    def load(self, link):
        # A link that differs from the page's only after "#" would not load it again.
        self.browser.driver.get("about:blank")
        self.browser.driver.get(link)

    def open(self, link, script=WITHOUT_SAVE_API):
        identifier = self.with_script(script)
        try:
            self.load(link)
            self.browser.wait(lambda: self.browser.text("title") not in ("", "Loading…"), what="the first chunk")
        finally:
            self.without_script(identifier)
        self.assertNotIn("#", self.browser.driver.current_url, "the key leaves the address bar")

    def save(self):
        self.browser.driver.find_element(By.ID, "save").click()
        return self.browser.wait(lambda: self.browser.text("state") not in ("", "Opening…") and
                                 self.browser.text("state"), 60, "the end of the save")

    def downloaded(self, name):
        path = self.downloads / name
        self.browser.wait(lambda: path.exists() and not list(self.downloads.glob("*.crdownload")), 30, name)
        return path.read_bytes()

    def empty_downloads(self):
        for path in self.downloads.iterdir():
            path.unlink()

    def test_the_file_saved_is_the_file_shared(self):
        for name, server in self.servers.items():
            computer, _ = self.computer(server)
            for file_name, data in self.files.items():
                with self.subTest(server=name, file=file_name):
                    self.empty_downloads()
                    link, _ = self.share(computer, file_name)
                    self.open(link)
                    self.assertEqual(self.browser.text("title"), file_name)
                    self.assertEqual(self.save(), "Saved.")
                    self.assertEqual(self.downloaded(file_name), data)

    def test_the_file_saving_api_gets_the_file_as_it_opens(self):
        computer, _ = self.computer(self.servers["rgw"])
        link, _ = self.share(computer, "several chunks.bin")
        self.open(link, SAVE_API_STAND_IN)
        self.assertEqual(self.save(), "Saved.")
        driver = self.browser.driver
        self.assertEqual(driver.execute_script("return window.savedState"), "closed")
        self.assertEqual(driver.execute_script("return window.savedName"), "several chunks.bin")
        chunks = driver.execute_script("return window.savedChunks")
        self.assertGreater(len(chunks), 1, "written as it opens, not at the end")
        self.assertEqual(b"".join(bytes(chunk) for chunk in chunks), self.files["several chunks.bin"])

    def test_a_tampered_file_or_a_wrong_key_saves_nothing(self):
        for name, server in self.servers.items():
            computer, bucket = self.computer(server)
            link, ident = self.share(computer, "several chunks.bin")
            url = f"http://{bucket}.s3.localhost:{server.port}/share/{ident}/sealed"
            status, original = server.request("GET", url)
            self.assertEqual(status, 200)
            self.assertEqual(len(original) // SEALED_CHUNK, 3)
            chunk = [original[i:i + SEALED_CHUNK] for i in range(0, len(original), SEALED_CHUNK)]
            changed = bytearray(original)
            changed[SEALED_CHUNK + 100] ^= 1
            key = link.split("#k=")[1]
            other_key = ("A" if key[0] != "A" else "B") + key[1:]
            cases = [
                ("a changed chunk", bytes(changed), link, "changed, cut or reordered"),
                ("a truncated file", original[:3 * SEALED_CHUNK], link, "changed, cut or reordered"),
                ("a reordered chunk", chunk[0] + chunk[2] + chunk[1] + b"".join(chunk[3:]), link,
                 "changed, cut or reordered"),
                ("a wrong key", original, link.split("#k=")[0] + "#k=" + other_key, "key does not open"),
            ]
            for what, stored, opened_link, words in cases:
                with self.subTest(server=name, case=what):
                    self.empty_downloads()
                    status, _ = server.request("PUT", url, stored)
                    self.assertEqual(status, 200)
                    identifier = self.with_script(SAVE_API_STAND_IN)
                    try:
                        self.load(opened_link)
                        self.browser.wait(lambda: self.browser.text("title") not in ("", "Loading…"), 30)
                    finally:
                        self.without_script(identifier)
                    if self.browser.driver.find_element(By.ID, "actions").is_displayed():
                        said = self.save()
                        self.assertEqual(self.browser.driver.execute_script("return window.savedState"), "aborted")
                    else:
                        said = self.browser.text("state")
                    self.assertIn(words, said)
                    self.assertEqual(self.browser.driver.execute_script("return window.savedChunks.length"), 0)
                    # And through the browser's own download: nothing arrives either.
                    identifier = self.with_script(WITHOUT_SAVE_API)
                    try:
                        self.load(opened_link)
                        self.browser.wait(lambda: self.browser.text("title") not in ("", "Loading…"), 30)
                    finally:
                        self.without_script(identifier)
                    if self.browser.driver.find_element(By.ID, "actions").is_displayed():
                        self.assertIn("Nothing was saved", self.save())
                    time.sleep(1)
                    self.assertEqual(list(self.downloads.iterdir()), [], "nothing saved")
            server.request("PUT", url, original)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
