"""The tables themselves: the plan against the reference layer's own
definition of what each fingerprint hashes, and every answer row served by
the test server (a mode the server does not know would make the row test
nothing but a 404)."""

import http.client
import pathlib
import sys
import unittest
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "http"))
import conformance  # noqa: E402
import reference  # noqa: E402
from range_server import RangeServer  # noqa: E402


class PlanTable(unittest.TestCase):
    def test_ranges_cover_exactly_the_hashed_bytes(self):
        # The bytes each request hashes, as a set of offsets derived from the
        # reference definitions on a small scale, against the table's
        # merged ranges (checked by their boundaries for the large sizes).
        for row in conformance.plan_rows():
            size, request = row["size"], row["request"]
            spans = []
            if request != "shooter" and size > 0:
                m = min(size, 65536)
                spans += [(0, m), (size - m, size)]
            if request != "opensubtitles" and size > 8192:
                spans += [(o, o + 4096) for o in reference.shooter_offsets(size) if size - o >= 4096]
            ranges = row["ranges"]
            with self.subTest(size=size, request=request):
                for a, b in zip(ranges, ranges[1:]):
                    self.assertLess(a[0] + a[1], b[0], "ranges that touch are merged")
                for lo, hi in spans:
                    self.assertTrue(any(o <= lo and hi <= o + n for o, n in ranges), (lo, hi))
                for o, n in ranges:
                    # Every merged range starts and ends where a needed span does.
                    self.assertIn(o, [lo for lo, _ in spans])
                    self.assertIn(o + n, [hi for _, hi in spans])
                got = min(size, 65536)
                missing = [(max(o, got), o + n) for o, n in ranges if o + n > got]
                self.assertEqual([[lo, hi - lo] for lo, hi in missing], row["second_round"])

    def test_constants(self):
        self.assertEqual(conformance.constants(), {"OPENSUBTITLES_RANGE": 65536, "SHOOTER_BLOCK": 4096,
                                                   "SHOOTER_THRESHOLD": 8192, "FIRST_REQUEST": 65536})


class AnswersTable(unittest.TestCase):
    def test_every_row_is_served_and_has_golden_values(self):
        with RangeServer(reference.GOLDEN_DIR / "files") as server:
            for row in conformance.answer_rows("any"):
                with self.subTest(row=row["name"]):
                    conformance.golden(row["file"])
                    url = urllib.parse.urlsplit(conformance.url_of(row, server.port, server.other_port))
                    if url.port == 1:
                        continue
                    path = urllib.parse.quote(url.path) + ("?" + url.query if url.query else "")
                    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=2)
                    conn.request("HEAD", path)
                    try:
                        status = conn.getresponse().status
                    except TimeoutError:
                        # The one mode that never answers.
                        self.assertTrue(path.startswith("/silent/"), path)
                        continue
                    finally:
                        conn.close()
                    if "/status/" not in path:
                        self.assertNotIn(status, (400, 404), "mode not served")

    def test_rows_are_well_formed(self):
        for table in ("answers", "readers"):
            names = [r["name"] for r in conformance.load(table)["rows"]]
            self.assertEqual(len(names), len(set(names)), table)
            for row in conformance.load(table)["rows"]:
                expect = row["expect"]
                self.assertTrue(expect == {"result": True} or "status" in expect or "error" in expect, row)


if __name__ == "__main__":
    unittest.main()
