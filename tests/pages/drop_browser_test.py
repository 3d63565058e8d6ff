#!/usr/bin/env python3
"""The drop's page in a real browser (headless Chromium), on both test
servers: files picked on the page arrive on the computer byte for byte (one of
several blocks, one named in French and Japanese, an empty one), a block
answered 503 once is sent again, a sealed drop's page seals in the browser, a
stopped drop and a drop past its time take nothing, and the page at a phone's
size is photographed in English and French for the README.

    drop_browser_test.py --cli kestrow-cli --s3rver-state DIR --rgw-state DIR --out DIR
"""

import os
import pathlib
import random
import re
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.by import By

import browser_support as support

CLI, STATES, OUT = support.options_from(sys.argv)


def drop_link(said):
    return said.strip().splitlines()[-1]


def drop_id(said):
    return said.split(", ID ")[-1].split()[0].strip()


class DropPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="kestrow-drop-browser-"))
        cls.browser = support.Browser(cls.work / "browser-downloads")
        cls.servers = {name: support.Server(name, STATES[name]) for name in support.SERVERS}
        files = cls.work / "phone"
        files.mkdir()
        rng = random.Random(46)
        cls.files = {
            "clip several parts.mp4": rng.randbytes(5 * 1024 * 1024 + 123),
            "Été à Kyōto 京都の写真.jpg": rng.randbytes(200 * 1024 + 7),
            "empty.txt": b"",
        }
        for name, data in cls.files.items():
            (files / name).write_bytes(data)
        cls.paths = [str(files / name) for name in cls.files]

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def computer(self, server, suffix):
        bucket = server.make_bucket(f"kestrow-pages-{os.getpid()}-{server.name}-{suffix}")
        return support.Computer(CLI, self.work / f"{server.name}-{suffix}", server, bucket), bucket

    def open_page(self, link):
        # A link that differs from the page's only after "#" would not load it again.
        self.browser.driver.get("about:blank")
        self.browser.driver.get(link)
        self.browser.wait(lambda: self.browser.text("title") not in ("", "Loading…", "Chargement…"), what="the ticket")
        return self.browser.text("title")

    def pick(self, paths):
        self.browser.driver.find_element(By.ID, "files").send_keys("\n".join(paths))

    def rows(self):
        return [row.text for row in self.browser.driver.find_elements(By.CSS_SELECTOR, "#list li")]

    def test_files_arrive_byte_for_byte_and_a_failed_block_is_sent_again(self):
        for name, server in self.servers.items():
            with self.subTest(server=name):
                computer, bucket = self.computer(server, "plain")
                said = computer.run("drop", "--for", "10m", "--max", "50M").stdout
                link, ident = drop_link(said), drop_id(said)
                server.clear_log(bucket)
                self.assertIn("#t=", link)
                self.assertNotIn("&k=", link, "no key without sealing")
                # The first block's first PUT is answered 503.
                server.add_fault(bucket, {"method": "PUT", "keyPrefix": f"drop/{ident}/b", "times": 1,
                                          "action": "status", "status": 503})
                if name == "s3rver":
                    self.browser.phone("en-US")
                title = self.open_page(link)
                self.assertEqual(title, "Send files to DESKTOP")
                self.assertNotIn("#", self.browser.driver.current_url, "the fragment leaves the address bar")
                self.pick(self.paths)
                self.browser.wait(lambda: "Every file is done" in self.browser.text("state"), 120, "every file done")
                self.assertEqual(len(self.rows()), 3)
                for row in self.rows():
                    self.assertIn("Done", row)
                if name == "s3rver":
                    self.browser.screenshot(OUT / "drop-page-en.png")
                    self.browser.desktop()
                log = server.log(bucket)
                blocks = [entry for entry in log if entry["method"] == "PUT" and entry["key"].startswith(f"drop/{ident}/b")]
                refused = [entry for entry in blocks if entry["status"] == 503]
                self.assertEqual(len(refused), 1, "the fault was met")
                self.assertTrue(any(entry["key"] == refused[0]["key"] and entry["status"] == 200 for entry in blocks),
                                "the refused block was sent again")
                self.assertTrue(all(entry["key"].startswith(f"drop/{ident}/") for entry in log
                                    if entry["method"] == "PUT"), "every upload stays under the drop")
                said = computer.receive_all()
                self.assertIn("Received from a phone (3 file(s)", said)
                for file_name, data in self.files.items():
                    placed = computer.downloads / file_name
                    self.assertTrue(placed.exists(), f"{file_name} is missing: {said}")
                    self.assertEqual(placed.read_bytes(), data, file_name)
                left = server.keys(bucket, f"drop/{ident}/")
                self.assertEqual(left, [f"drop/{ident}/{leaf}" for leaf in ("bell", "index.html", "ticket.json")])
                computer.run("drop", "--stop", ident)
                self.assertEqual(server.keys(bucket, f"drop/{ident}/"), [])

    def test_a_sealed_drop_seals_in_the_browser(self):
        server = self.servers["rgw"]
        computer, bucket = self.computer(server, "sealed")
        computer.run("config", "--passphrase-stdin", stdin="quiet lantern orchard seventeen\n")
        said = computer.run("drop", "--for", "1h").stdout
        link, ident = drop_link(said), drop_id(said)
        self.assertIn("&k=", link)
        self.assertIn("Sealed:", said)
        self.open_page(link)
        self.assertTrue(self.browser.driver.execute_script("return window.isSecureContext"))
        name = "Été à Kyōto 京都の写真.jpg"
        self.pick([p for p in self.paths if p.endswith(name) or p.endswith("empty.txt")])
        self.browser.wait(lambda: "Every file is done" in self.browser.text("state"), 120, "every file done")
        # The provider sees neither name nor bytes: only fixed-length objects.
        for key in server.keys(bucket, f"drop/{ident}/"):
            self.assertNotIn("Kyōto", key)
        said = computer.receive_all()
        self.assertEqual((computer.downloads / name).read_bytes(), self.files[name], said)
        self.assertEqual((computer.downloads / "empty.txt").read_bytes(), b"")
        computer.run("drop", "--stop", ident)

    def test_a_stopped_drop_takes_nothing(self):
        server = self.servers["s3rver"]
        computer, bucket = self.computer(server, "stopped")
        said = computer.run("drop").stdout
        link, ident = drop_link(said), drop_id(said)
        self.open_page(link)
        computer.run("drop", "--stop", ident)
        self.pick(self.paths[1:2])
        self.browser.wait(lambda: "stopped" in self.browser.text("state"), 60, "the refusal")
        self.assertIn("Not sent", self.rows()[0])
        self.assertEqual(server.keys(bucket, f"drop/{ident}/"), [])
        self.assertIn("Nothing", computer.receive_all())

    def test_a_drop_past_its_time_takes_nothing(self):
        server = self.servers["rgw"]
        computer, bucket = self.computer(server, "ended")
        said = computer.run("drop", "--for", "10m").stdout
        link, ident = drop_link(said), drop_id(said)
        server.clear_log(bucket)
        # The phone's clock past the drop's end: the page says so and offers nothing.
        script = self.browser.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "(() => { const shift = 11 * 60 * 1000; const real = Date.now; Date.now = () => real() + shift;"
            " const RealDate = Date; window.Date = class extends RealDate {"
            " constructor(...a) { a.length ? super(...a) : super(real() + shift); }"
            " static now() { return real() + shift; } }; })();")})
        try:
            self.open_page(link)
            self.browser.wait(lambda: "has ended" in self.browser.text("state"), 30, "the end")
            self.assertFalse(self.browser.driver.find_element(By.ID, "pickers").is_displayed())
        finally:
            self.browser.cdp("Page.removeScriptToEvaluateOnNewDocument", {"identifier": script["identifier"]})
        self.assertEqual([entry for entry in server.log(bucket) if entry["method"] == "PUT"], [])
        computer.run("drop", "--stop", ident)

    def test_zz_the_page_in_french_at_a_phones_size(self):
        server = self.servers["s3rver"]
        computer, bucket = self.computer(server, "french")
        link = drop_link(computer.run("drop", "--for", "1d").stdout)
        self.browser.phone("fr-FR")
        try:
            title = self.open_page(link)
            self.assertEqual(title, "Envoyer des fichiers à DESKTOP")
            self.browser.screenshot(OUT / "drop-page-fr.png")
        finally:
            self.browser.desktop()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
