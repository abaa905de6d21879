"""The shared tables of tests/conformance/ for the suites written in Python
(the command's and the Python binding's): loading the rows that apply to a
host, the golden values a row's result must equal, and the checks of a
row's outcome. JavaScript and C# read the same JSON files themselves.
"""

import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))
import reference  # noqa: E402

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def load(name):
    """plan, answers or readers, as parsed JSON."""
    return json.loads((HERE / (name + ".json")).read_text(encoding="utf-8"))


def plan_rows():
    return load("plan")["rows"]


def constants():
    return load("plan")["constants"]


def _for_host(table, host):
    return [r for r in load(table)["rows"] if host in r.get("hosts", [host])]


def answer_rows(host):
    """The rows of answers.json that apply to host (command, python, js)."""
    return _for_host("answers", host)


def reader_rows(host):
    """The rows of readers.json that apply to host (python, js, dotnet)."""
    return _for_host("readers", host)


def fallback_name():
    return load("answers")["fallback_name"]


def golden(file_name):
    """Expected size, opensubtitles, shooter (with the tables' fallback
    name) and md5 of a golden file, from the reference layer's table."""
    name, files = reference.golden_files()
    assert name == fallback_name(), "golden Shooter values use another fallback name"
    for f in files:
        if f["path"].name == file_name:
            return f
    raise KeyError(file_name)


def url_of(row, port, other_port):
    hostport = "127.0.0.1:%d" % port
    return row["url"].format(base="http://" + hostport, hostport=hostport,
                             other_hostport="127.0.0.1:%d" % other_port)


def check_result(test, row, values):
    """values: the host's results by name (size, opensubtitles, shooter, md5),
    only those the row's request asks for."""
    want = golden(row["file"])
    for key, value in values.items():
        test.assertEqual(str(value), str(want[key]), "%s: %s" % (row["name"], key))


def check_failure(test, row, status, message, cause):
    """A failure as a host reports it: the library status, its message and
    the text of its cause (None when there is none)."""
    expect = row["expect"]
    test.assertNotIn("result", expect, "%s: failed with %s: %s (%s)" % (row["name"], status, message, cause))
    test.assertEqual(status, expect["status"], row["name"])
    test.assertRegex(message, "^(?:%s)$" % expect["message"], row["name"])
    if expect.get("cause") is not None:
        test.assertIsNotNone(cause, "%s: no cause" % row["name"])
        test.assertRegex(cause, expect["cause"], row["name"])


def check_texts(test, row, *texts):
    """Whatever a host showed for the row (messages, causes, output): no
    secret of the row's URL, and, where the row says so, no raw control
    character."""
    for text in texts:
        if text is None:
            continue
        if row.get("secret"):
            test.assertNotIn(row["secret"], text, "%s: the secret was shown" % row["name"])
        if row.get("no_control"):
            test.assertIsNone(_CONTROL.search(text), "%s: raw control character in %r" % (row["name"], text))
