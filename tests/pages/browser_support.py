"""What the browser tests of the pages share: the two loopback S3 servers as
the ctest fixtures left them, a computer run through kestrow-cli with a home
of its own, and one headless Chromium session (Debian's chromium and
chromium-driver, through python3-selenium) for a whole test file."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

SERVERS = ("s3rver", "rgw")


class Server:
    """One test server, through the faults proxy in front of it."""

    def __init__(self, name, state_dir):
        self.name = name
        state = pathlib.Path(state_dir)
        self.port = int((state / "port").read_text().strip())
        if name == "rgw":
            self.key, self.secret = (state / "keys").read_text().split()[:2]
        else:
            self.key = self.secret = "S3RVER"
        self.endpoint = f"http://s3.localhost:{self.port}"

    def request(self, method, url, data=None):
        """A request signed by curl's own AWS signature: (status, body)."""
        command = ["curl", "-s", "-g", "-o", "-", "-w", "\n%{http_code}", "-X", method, "--aws-sigv4",
                   "aws:amz:us-east-1:s3", "--user", f"{self.key}:{self.secret}",
                   "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", url]
        if data is not None:
            command[1:1] = ["--data-binary", "@-"]
        done = subprocess.run(command, input=data, capture_output=True, check=True)
        body, _, status = done.stdout.rpartition(b"\n")
        return int(status), body

    def make_bucket(self, name):
        status, body = self.request("PUT", f"http://{name}.s3.localhost:{self.port}/")
        if status not in (200, 409):
            raise RuntimeError(f"cannot make the bucket {name}: {status} {body!r}")
        return name

    def keys(self, bucket, prefix=""):
        query = urllib.parse.quote(prefix, safe="")
        status, body = self.request("GET", f"http://{bucket}.s3.localhost:{self.port}/?prefix={query}")
        if status != 200:
            raise RuntimeError(f"cannot list {bucket}: {status}")
        text = body.decode()
        return sorted(part.split("</Key>")[0] for part in text.split("<Key>")[1:])

    def control(self, method, what, bucket, body=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/__kestrow/{what}?bucket={bucket}",
                                         method=method, data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"null")

    def add_fault(self, bucket, rule):
        self.control("POST", "faults", bucket, rule | {"bucket": bucket})

    def log(self, bucket):
        return self.control("GET", "log", bucket)

    def clear_log(self, bucket):
        self.control("DELETE", "log", bucket)


class Computer:
    """A computer with Kestrow, run through kestrow-cli in a home of its own."""

    def __init__(self, cli, root, server, bucket, name="DESKTOP"):
        self.cli = cli
        self.root = pathlib.Path(root)
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("XDG_", "DBUS_")) and key not in ("LANG", "LC_ALL", "LC_MESSAGES")}
        for variable, folder in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                                 ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run")):
            (self.root / folder).mkdir(parents=True, exist_ok=True, mode=0o700)
            self.env[variable] = str(self.root / folder)
        self.env.update(COMPUTERNAME=name, USERNAME="ann", LANG="C.UTF-8")
        self.downloads = self.root / "home" / "Downloads"
        self.run("config", "--endpoint", server.endpoint, "--access-key", server.key, "--bucket", bucket,
                 "--secret-key-stdin", stdin=server.secret + "\n")

    def run(self, *arguments, stdin="", check=True):
        done = subprocess.run([self.cli, *arguments], input=stdin, capture_output=True, text=True, env=self.env,
                              timeout=300)
        if check and done.returncode != 0:
            raise RuntimeError(f"kestrow-cli {' '.join(arguments)}: {done.returncode}\n{done.stdout}{done.stderr}")
        return done

    def receive_all(self):
        """Receives until nothing waits; what kestrow-cli said."""
        said = ""
        for _ in range(8):
            done = self.run("receive", "--once")
            said += done.stdout + done.stderr
            if "Nothing" in done.stdout or "nothing" in done.stdout:
                break
        return said


class Browser:
    """One headless Chromium for a test file: a fresh profile, no network but loopback."""

    def __init__(self, downloads):
        self.profile = tempfile.mkdtemp(prefix="kestrow-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         f"--user-data-dir={self.profile}", "--window-size=1200,900", "--lang=en-US"):
            options.add_argument(argument)
        options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                                  "download.prompt_for_download": False})
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(60)
        self.downloads = pathlib.Path(downloads)
        self.allow_downloads()

    def allow_downloads(self):
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": str(self.downloads)})

    def close(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def cdp(self, command, arguments=None):
        return self.driver.execute_cdp_cmd(command, arguments or {})

    def phone(self, language="en-US"):
        """A phone's screen and language for what opens next."""
        self.cdp("Emulation.setDeviceMetricsOverride",
                 {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
        self.cdp("Emulation.setLocaleOverride", {"locale": language})
        self.cdp("Network.setUserAgentOverride",
                 {"userAgent": "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
                               "Chrome/126.0 Mobile Safari/537.36", "acceptLanguage": language})

    def desktop(self):
        self.cdp("Emulation.clearDeviceMetricsOverride")
        self.cdp("Emulation.setLocaleOverride", {})
        self.cdp("Network.setUserAgentOverride", {"userAgent": self.driver.execute_script("return navigator.userAgent")
                                                  .replace("Mobile ", ""), "acceptLanguage": "en-US"})

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def wait(self, condition, seconds=60, what="the page"):
        end = time.time() + seconds
        while time.time() < end:
            try:
                value = condition()
            except Exception:  # the page is still building itself
                value = None
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError(f"waited {seconds} s for {what}: {self.driver.find_element(By.TAG_NAME, 'body').text}")

    def screenshot(self, path):
        pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
        self.driver.save_screenshot(str(path))


def options_from(argv):
    """--cli PATH --s3rver-state DIR --rgw-state DIR --out DIR"""
    values = dict(zip(argv[1::2], argv[2::2]))
    return (values["--cli"], {"s3rver": values["--s3rver-state"], "rgw": values["--rgw-state"]},
            pathlib.Path(values["--out"]))
