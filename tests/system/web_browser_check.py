#!/usr/bin/python3
"""The site's page in a real browser: headless Chromium driven by Selenium against kivoctl
serve --http and two controllers (web_kivoctl.sh sets the environment). Checks what an
operator sees and does: both controllers, a live value following its input, signing an
alarm with its button, a history plot with one point per sample; writes the screenshot.
`web_browser_check.py bearer`: the page asks for the bearer token once."""
import http.client
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = shutil.which("chromium")
    for a in ("--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--no-first-run", "--disable-dev-shm-usage", "--window-size=1400,1700",
              "--user-data-dir=" + profile):
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium's sandbox does not run as root
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=o)


def wait(what, f, seconds=20):
    end = time.time() + seconds
    last = None
    while time.time() < end:
        try:
            last = f()
            if last:
                return last
        except (StaleElementReferenceException, WebDriverException) as e:
            last = e
        time.sleep(0.2)
    print("waited %ss for %s; last: %r" % (seconds, what, last))
    return None


def api(method, path, body=None, token=None):
    u = urllib.parse.urlparse(os.environ["WEB"])
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["X-Kivo-Token"] = token
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = json.loads(r.read())
    c.close()
    return data


def text_of(d, css):
    e = d.find_elements(By.CSS_SELECTOR, css)
    return e[0].text if e else None


def main_checks(d):
    web, net_a, net_b = os.environ["WEB"], os.environ["NET_A"], os.environ["NET_B"]
    app, alarm, point = os.environ["APP_A"], os.environ["ALARM"], os.environ["POINT_A"]
    d.get(web + "/")
    rows = wait("both controllers", lambda: len(d.find_elements(By.CSS_SELECTOR, "#controllers tr[data-network]")) == 2 and
                {r.get_attribute("data-network"): r.text for r in d.find_elements(By.CSS_SELECTOR, "#controllers tr[data-network]")})
    check(bool(rows) and "Styr 1" in rows.get(net_a, "") and 'Styr "2"' in rows.get(net_b, "") and
          all(" up " in " " + t + " " for t in rows.values()), "the page lists both controllers: %s" % rows)
    d.find_element(By.CSS_SELECTOR, '#controllers tr[data-network="%s"]' % net_a).click()
    value = '.value[data-app="%s"][data-block="2"][data-output="Output"]' % app
    check(wait("the live value", lambda: text_of(d, value) == "21.5") is not None,
          "the application's value shows: %s" % text_of(d, value))
    token = api("GET", "/api/session")["token"]
    answer = api("POST", "/api/controllers/%s/call" % net_a,
                 json.dumps({"session": "WLOG", "method": "WPD", "args": json.loads(os.environ["WPD_TRUE"])}), token)
    check(answer.get("code") == 0, "the input changed through WPD: %s" % answer)
    check(wait("the new value", lambda: text_of(d, value) == "26.5", 20) is not None,
          "the value on the page follows its input: %s" % text_of(d, value))

    row = 'tr[data-alarm="%s"]' % alarm
    sign = 'button[data-action="sign"][data-alarm="%s"]' % alarm
    check(wait("the raised alarm", lambda: d.find_elements(By.CSS_SELECTOR, row + '[data-status="alarming"] ' + sign))
          is not None, "the raised alarm shows with its sign button")
    before = json.load(open(os.environ["ALARM_FILE"]))
    wait("a click on sign", lambda: d.find_element(By.CSS_SELECTOR, sign).click() or True)
    signed = wait("the signed file", lambda: json.load(open(os.environ["ALARM_FILE"])).get("signed") is True)
    after = json.load(open(os.environ["ALARM_FILE"]))
    check(before.get("signed") is False and signed is True and after["active"] is True,
          "the sign button signed the alarm in the controller's file: %s" % after)
    check(wait("the signed state", lambda: d.find_elements(By.CSS_SELECTOR, row + '[data-status="alarming signed"]'))
          is not None, "the page shows the alarm signed")

    wait("a click on history", lambda: d.find_element(By.CSS_SELECTOR, 'button[data-plot="%s"]' % point).click() or True)
    plot = wait("the plot", lambda: d.execute_script(
        "const p = document.getElementById('plot');"
        "return p.getAttribute('data-point') === arguments[0] && +p.getAttribute('data-samples') >= 5 &&"
        " [+p.getAttribute('data-samples'), p.querySelectorAll('circle.sample').length,"
        "  p.getAttribute('data-from'), p.getAttribute('data-to'),"
        "  p.querySelector('polyline') ? p.querySelector('polyline').getAttribute('points').split(' ').length : 0];",
        point), 30)
    check(bool(plot), "the history plot is drawn: %s" % plot)
    if plot:
        samples, circles, start, end, vertices = plot
        h = api("GET", "/api/controllers/%s/points/%s/history?from=%s&to=%s" % (net_a, point, start, end))
        present = [s for s in h["samples"] if isinstance(s[1], (int, float))]
        # The newest sample of the range may be written after the page asked for it (the
        # history is written once a second): only that one may be missing from the plot.
        if len(present) == samples + 1 and present[-1][0] >= int(end) - 2 * h["step"]:
            present = present[:-1]
        check(samples == circles == vertices == len(present) and h["step"] == 1000,
              "one plot point per sample: %d circles, %d vertices, %d samples of the range" % (circles, vertices, len(present)))
        check(all(s[1] == 7.5 for s in present), "the samples hold the point's value")
    d.execute_script("window.scrollTo(0, 0)")
    time.sleep(1.5)
    d.save_screenshot(os.environ["SHOT"])
    with open(os.environ["SHOT"], "rb") as f:
        check(f.read(8) == b"\x89PNG\r\n\x1a\n", "screenshot written to %s" % os.environ["SHOT"])
    bad = [e for e in d.get_log("browser") if e["level"] == "SEVERE" or "Content Security Policy" in e["message"]]
    check(not bad, "no errors in the browser's console: %s" % bad[:3])


def bearer_checks(d):
    web, token = os.environ["BEARER_WEB"], os.environ["BEARER_TOKEN"]
    d.get(web + "/")
    form = wait("the token form", lambda: d.find_element(By.ID, "login").is_displayed())
    check(bool(form), "the page asks for the token")
    d.find_element(By.ID, "bearer").send_keys(token)
    d.find_element(By.CSS_SELECTOR, "#login button").click()
    listed = wait("the empty site", lambda: "No controller has connected yet." in d.find_element(By.ID, "controllers").text)
    check(bool(listed), "with the token the page shows the site")
    d.get(web + "/")
    again = wait("the site again", lambda: "No controller has connected yet." in d.find_element(By.ID, "controllers").text)
    check(bool(again) and not d.find_element(By.ID, "login").is_displayed(), "asked once: a reload needs no token again")


profile = tempfile.mkdtemp(prefix="kivo-chromium-")
driver = None
try:
    driver = browser(profile)
    driver.set_page_load_timeout(30)
    (bearer_checks if len(sys.argv) > 1 and sys.argv[1] == "bearer" else main_checks)(driver)
finally:
    if driver is not None:
        driver.quit()
    shutil.rmtree(profile, ignore_errors=True)
sys.exit(1 if failures else 0)
