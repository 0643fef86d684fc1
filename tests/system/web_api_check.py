#!/usr/bin/python3
"""The web API of kivoctl serve --http against two running controllers (web_kivoctl.sh sets
the environment): bad input of every kind on every endpoint, the page's token on actions,
the Host check, answers of the controllers, /metrics through the Prometheus text parser.
`web_api_check.py bearer` checks a serve that asks for a bearer token instead."""
import http.client
import json
import os
import sys
import time
import urllib.parse

from prometheus_client.parser import text_string_to_metric_families

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def request(base, method, path, body=None, headers=None, chunked=False):
    u = urllib.parse.urlparse(base)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    h = {"Host": u.netloc}
    h.update(headers or {})
    if chunked:
        c.putrequest(method, path, skip_host=True)
        for k, v in h.items():
            c.putheader(k, v)
        c.putheader("Transfer-Encoding", "chunked")
        c.endheaders()
        for i in range(0, len(body), 65536):
            part = body[i:i + 65536]
            c.send(b"%x\r\n%s\r\n" % (len(part), part))
        c.send(b"0\r\n\r\n")
    else:
        c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, dict(r.getheaders()), data


def json_of(data):
    try:
        return json.loads(data)
    except ValueError:
        return None


def main_checks():
    web = os.environ["WEB"]
    net_a, net_b = os.environ["NET_A"], os.environ["NET_B"]
    alarm, point_a = os.environ["ALARM"], os.environ["POINT_A"]
    status, _, data = request(web, "GET", "/api/session")
    token = json_of(data)["token"]
    check(status == 200 and len(token) == 48, "the session gives the page's token")
    ok_post = {"X-Kivo-Token": token, "Content-Type": "application/json"}
    base = "/api/controllers/" + net_a
    unknown = "00000000-0000-4000-8000-0000000000ff"

    # (method, path, body, headers, expected status, what)
    big = b'{"session":"WLOG","method":"Discover","args":{"x":"' + b"a" * (1 << 20) + b'"}}'
    cases = [
        ("GET", "/api/nothing", None, {}, 404, "unknown endpoint"),
        ("GET", "/nothing.html", None, {}, 404, "a file that is not the page's"),
        ("GET", "/../../etc/passwd", None, {}, 404, "a path out of the page"),
        ("GET", "/api/controllers/" + unknown + "/apps", None, {}, 404, "unknown controller"),
        ("GET", "/api/controllers/%01x/apps", None, {}, 400, "a controller name with a control byte"),
        ("GET", "/api/controllers/" + "x" * 200 + "/alarms", None, {}, 400, "an over-long controller name"),
        ("GET", base + "/alarms/" + alarm + "/sign", None, {}, 405, "an action by GET"),
        ("POST", base + "/apps", b"{}", ok_post, 405, "a read by POST"),
        ("PUT", base + "/apps", b"{}", ok_post, 405, "PUT"),
        ("DELETE", base + "/alarms", None, {}, 405, "DELETE"),
        ("POST", base + "/alarms/not-a-uuid/sign", b"{}", ok_post, 400, "an alarm id that is no UUID"),
        ("POST", base + "/alarms/" + alarm + "/explode", b"{}", ok_post, 404, "an unknown alarm action"),
        ("POST", base + "/alarms/" + alarm + "/sign", b"[1]", ok_post, 400, "an action body that is no object"),
        ("POST", base + "/alarms/" + alarm + "/sign", b"{", ok_post, 400, "an action body that is no JSON"),
        ("POST", base + "/alarms/" + alarm + "/sign", b"{}", {"Content-Type": "application/json"}, 403,
         "an action without the page's token"),
        ("POST", base + "/alarms/" + alarm + "/sign", b"{}", {"X-Kivo-Token": "0" * 48, "Content-Type": "application/json"},
         403, "an action with a wrong token"),
        ("POST", base + "/alarms/" + alarm + "/sign", b"{}", dict(ok_post, Origin="http://evil.example"), 403,
         "an action from another origin"),
        ("POST", base + "/alarms/" + alarm + "/sign", b"{}", {"X-Kivo-Token": token, "Content-Type": "text/plain"}, 415,
         "an action that is not JSON by its type"),
        ("POST", "/api/controllers/" + unknown + "/alarms/" + alarm + "/sign", b"{}", ok_post, 404,
         "an action on an unknown controller"),
        ("POST", base + "/call", b"not json", ok_post, 400, "call: not JSON"),
        ("POST", base + "/call", b"[]", ok_post, 400, "call: not an object"),
        ("POST", base + "/call", b'{"method":"Discover"}', ok_post, 400, "call: no session"),
        ("POST", base + "/call", b'{"session":5,"method":"Discover"}', ok_post, 400, "call: session of the wrong type"),
        ("POST", base + "/call", b'{"session":"Nope","method":"Discover"}', ok_post, 400, "call: unknown session"),
        ("POST", base + "/call", b'{"session":"WLOG"}', ok_post, 400, "call: no method"),
        ("POST", base + "/call", b'{"session":"WLOG","method":"a b"}', ok_post, 400, "call: a method that is no name"),
        ("POST", base + "/call", b'{"session":"WLOG","method":7}', ok_post, 400, "call: method of the wrong type"),
        ("POST", base + "/call", b'{"session":"WLOG","method":"Discover","args":"x"}', ok_post, 400,
         "call: args of the wrong type"),
        ("POST", "/api/controllers/" + unknown + "/call", b'{"session":"WLOG","method":"Discover"}', ok_post, 404,
         "call: unknown controller"),
        ("POST", base + "/call", big, ok_post, 413, "a 1 MB body (Content-Length)"),
        ("GET", base + "/points/not-a-uuid/history", None, {}, 400, "history: a point id that is no UUID"),
        ("GET", base + "/points/" + point_a + "/history?range=year", None, {}, 400, "history: an unknown range"),
        ("GET", base + "/points/" + point_a + "/history?from=abc&to=5", None, {}, 400, "history: from is no number"),
        ("GET", base + "/points/" + point_a + "/history?from=2000&to=1000", None, {}, 400, "history: from after to"),
        ("GET", base + "/points/" + point_a + "/history?from=1&to=99999999999", None, {}, 400,
         "history: a range over 31 days"),
        ("GET", base + "/points/" + point_a + "/history?from=1000", None, {}, 400, "history: from without to"),
        ("GET", base + "/points/" + unknown + "/history", None, {}, 404, "history: unknown point"),
        ("GET", "/api/controllers", None, {"Host": "evil.example"}, 403, "a foreign Host (rebinding)"),
    ]
    for method, path, body, headers, want, what in cases:
        status, _, data = request(web, method, path, body, headers)
        answer = json_of(data)
        ok = status == want and isinstance(answer, dict) and answer.get("status") == want and "error" in answer
        check(ok, "%s: %s %s -> %s %s" % (what, method, path[:60], status, data[:100]))
    status, _, data = request(web, "POST", base + "/call", big, ok_post, chunked=True)
    check(status == 413 and json_of(data)["status"] == 413, "a 1 MB chunked body -> %s" % status)

    # What the controllers answer through the API.
    status, _, data = request(web, "POST", "/api/controllers/" + net_b + "/call",
                              b'{"session":"WLOG","method":"Discover"}', ok_post)
    d = json_of(data)
    check(status == 200 and d["code"] == 0 and d["data"]["name"] == 'Styr "2"', "call reaches B: %s" % data[:120])
    status, _, data = request(web, "POST", base + "/alarms/" + unknown + "/sign", b"{}", ok_post)
    check(status == 200 and json_of(data)["code"] == -2, "an unknown alarm: the registry's -2 (%s)" % data[:80])
    status, _, data = request(web, "GET", base + "/apps")
    d = json_of(data)
    app = [a for a in d["apps"] if a["uuid"] == os.environ["APP_A"]]
    values = {(v["block"], v["output"]): v["value"] for v in app[0]["values"]} if app else {}
    check(status == 200 and values.get((2, "Output")) == 21.5 and values.get((5, "Active")) is True,
          "the application's values: %s" % values)
    check(len(d["schedules"]) == 1 and d["schedules"][0]["block"] == 6 and len(d["schedules"][0]["outputs"]) == 8,
          "the schedule's state: %s" % d["schedules"])
    status, _, data = request(web, "GET", base + "/alarms")
    check(status == 200 and [a["status"] for a in json_of(data)["list"]] == ["alarming"], "the alarm list: %s" % data[:200])
    status, _, data = request(web, "GET", base + "/points")
    check(status == 200 and [p["id"] for p in json_of(data)["points"]] == [point_a], "the point list: %s" % data[:200])

    # /metrics, once the heartbeats and the alarm counts are in.
    deadline = time.time() + 30
    while True:
        status, headers, data = request(web, "GET", "/metrics")
        families = {f.name: f for f in text_string_to_metric_families(data.decode())}
        def sample(family, **labels):
            f = families.get(family)
            for s in (f.samples if f else []):
                if all(s.labels.get(k) == v for k, v in labels.items()):
                    return s.value
            return None
        ready = sample("kivoctl_controller_heartbeat_age_seconds", network=net_b) is not None and \
            sample("kivoctl_controller_alarms_raised", network=net_a) is not None
        if ready or time.time() > deadline:
            break
        time.sleep(1)
    check(status == 200 and headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"), "metrics type")
    check(sample("kivoctl_controller_up", network=net_a, name="Styr 1") == 1 and
          sample("kivoctl_controller_up", network=net_b, name='Styr "2"') == 1, "up for both, names escaped")
    age = sample("kivoctl_controller_heartbeat_age_seconds", network=net_b)
    check(age is not None and 0 <= age < 30, "heartbeat age %s" % age)
    check((sample("kivoctl_controller_messages_in", network=net_a) or 0) > 0 and
          (sample("kivoctl_controller_messages_out", network=net_a) or 0) > 0, "messages in and out")
    check(sample("kivoctl_controller_alarms_raised", network=net_a) == 1 and
          sample("kivoctl_controller_alarms_unsigned", network=net_a) == 1 and
          sample("kivoctl_controller_alarms_raised", network=net_b) == 0, "alarms raised and unsigned")
    requests = {(s.labels["service"], s.labels["direction"]): s.value
                for s in families["kivoctl_service_requests"].samples if s.labels["network"] == net_a}
    check(requests.get(("WLOG", "out"), 0) >= 2 and requests.get(("Alarms", "out"), 0) >= 1 and
          requests.get(("Central", "in"), 0) >= 1, "requests per service: %s" % requests)
    check(sample("kivoctl_http_responses", code="400") >= 10, "answers per status code")


def bearer_checks():
    web, token = os.environ["BEARER_WEB"], os.environ["BEARER_TOKEN"]
    for path in ("/api/session", "/api/controllers", "/metrics"):
        status, headers, data = request(web, "GET", path)
        check(status == 401 and headers.get("WWW-Authenticate", "").startswith("Bearer") and
              json_of(data)["status"] == 401, "%s without the token -> %s" % (path, status))
        status, _, _ = request(web, "GET", path, headers={"Authorization": "Bearer " + token + "x"})
        check(status == 401, "%s with a wrong token -> %s" % (path, status))
        status, _, _ = request(web, "GET", path, headers={"Authorization": "Bearer " + token})
        check(status == 200, "%s with the token -> %s" % (path, status))
    status, _, data = request(web, "GET", "/")
    check(status == 200 and b"<html" in data, "the page itself needs no token")


if len(sys.argv) > 1 and sys.argv[1] == "bearer":
    bearer_checks()
else:
    main_checks()
sys.exit(1 if failures else 0)
