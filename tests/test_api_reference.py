"""docs/api.md against the plug-in: every method that aaPanel can call through the entry file and
every request argument that hx_api reads is in the reference (and nothing else is), and each
method's example answer has the shape of the answer the method gives on the same road."""
import json
import os
import re
import sys
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "e2e"))

import standlib  # noqa: E402

REFERENCE = os.path.join(os.path.dirname(HERE), "docs", "api.md")
METHOD = re.compile(r"^## `(\w+)`$")
ARGUMENT = re.compile(r"^\| `(\w+)` \|")
# A record of an example may end with this key: the method's record has more keys than shown.
MORE = "..."


def read_reference(text):
    """{method: {"arguments": [...], "answer": the example answer or None}} of the reference."""
    methods, method, part, block = {}, None, None, None
    for line in text.splitlines():
        match = METHOD.match(line)
        if match:
            method, part = match.group(1), None
            methods[method] = {"arguments": [], "answer": None}
        elif method is None:
            continue
        elif line.startswith("## "):
            method = None
        elif line.startswith("### "):
            part = line[4:].split()[0].lower()
        elif block is not None:
            if line.startswith("```"):
                if methods[method]["answer"] is None:
                    methods[method]["answer"] = json.loads("\n".join(block))
                block = None
            else:
                block.append(line)
        elif part == "answer" and line.startswith("```json"):
            block = []
        elif part == "arguments" and ARGUMENT.match(line):
            methods[method]["arguments"].append(ARGUMENT.match(line).group(1))
    return methods


def gaps(reference, accepted):
    """What the reference lacks of {method: arguments}, and what it names that is not accepted."""
    found = []
    for method, arguments in sorted(accepted.items()):
        if method not in reference:
            found.append("method %s is missing" % method)
            continue
        documented = reference[method]["arguments"]
        found += ["%s: argument %s is missing" % (method, name) for name in sorted(arguments - set(documented))]
        found += ["%s: argument %s is not read" % (method, name) for name in documented if name not in arguments]
        if reference[method]["answer"] is None:
            found.append("%s: no example answer" % method)
    found += ["method %s is not in the entry file" % method for method in sorted(set(reference) - set(accepted))]
    return found


def kind(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    return type(value).__name__


def shape_differences(example, actual, where="answer"):
    """Where the example's shape differs from the actual value's: the same keys (all of them, but
    for a record that ends with "..."), the same kinds of value, list items like the actual's."""
    if isinstance(example, dict) and isinstance(actual, dict):
        shown = [key for key in example if key != MORE]
        found = []
        missing = [key for key in actual if key not in example]
        if missing and MORE not in example:
            found.append("%s: keys %s are not shown" % (where, missing))
        found += ["%s: key %s is not in the answer" % (where, key) for key in shown if key not in actual]
        for key in shown:
            if key in actual:
                found += shape_differences(example[key], actual[key], "%s.%s" % (where, key))
        return found
    if isinstance(example, list) and isinstance(actual, list):
        found = []
        for index, item in enumerate(example):
            if actual:
                found += shape_differences(item, actual[min(index, len(actual) - 1)], "%s[%d]" % (where, index))
        return found
    if kind(example) != kind(actual):
        return ["%s: %s in the example, %s in the answer" % (where, kind(example), kind(actual))]
    return []


class RecordingRequest(object):
    """A request whose arguments are looked up by name: every name asked for is recorded."""

    def __init__(self, asked, **values):
        self.__dict__["_asked"] = asked
        self.__dict__["_values"] = values

    def __getattr__(self, name):
        if not name.startswith("__"):
            self._asked.add(name)
        if name in self._values:
            return self._values[name]
        raise AttributeError(name)

    def get(self, name, default=None):
        self._asked.add(name)
        return self._values.get(name, default)


class ReferenceParsingTest(unittest.TestCase):
    """The check itself: a reference without a method or an argument fails it."""

    def test_missing_method_and_argument_are_found(self):
        with open(REFERENCE) as f:
            text = f.read()
        accepted = {"job": {"id"}, "connect": {"host", "port", "user", "password"}}
        reference = read_reference(text)
        reference = {m: reference[m] for m in accepted}
        self.assertEqual(gaps(reference, accepted), [])
        without_port = "\n".join(line for line in text.splitlines() if not line.startswith("| `port` |"))
        self.assertIn("connect: argument port is missing", gaps(read_reference(without_port), accepted))
        without_job = re.sub(r"\n## `job`\n.*?(?=\n## )", "\n", text, flags=re.S)
        self.assertIn("method job is missing", gaps(read_reference(without_job), accepted))
        self.assertEqual(gaps(reference, {"job": {"id"}, "connect": {"hostname", "port", "user", "password"}}),
                         ["connect: argument hostname is missing", "connect: argument host is not read"])
        self.assertEqual(shape_differences({"a": 1, "b": [{"c": "x"}]}, {"a": 2, "b": [{"c": "y"}]}), [])
        self.assertEqual(shape_differences({"a": 1, MORE: MORE}, {"a": 2, "b": 3}), [])
        self.assertEqual(shape_differences({"a": 1}, {"a": "1", "b": 3}),
                         ["answer: keys ['b'] are not shown", "answer.a: number in the example, str in the answer"])


@unittest.skipUnless(standlib.in_stand(), "drives the plug-in inside the stand")
class ReferenceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(REFERENCE) as f:
            cls.reference = read_reference(f.read())

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)

    def test_every_method_and_argument_is_documented(self):
        import hx_common as hc
        from fixtures.aapanel_host import Host
        from fixtures.api_jobs import job
        host = Host()
        entry = getattr(host.module, "harbex_main")()
        scanned = job(state="scanned", params={"source": "plesk_ssh", "host": "h", "auth": "pw", "password": ""},
                      manifest={"source": "plesk", "sites": []})
        # Requests that take each method through every branch that reads arguments, each ending
        # in a refusal, so that nothing starts.
        requests = {
            "get_info": [{}],
            "connect": [{"host": "no host"}],
            "start_scan": [{"source": "cpanel_file"}, {"source": "cpanel_ssh"},
                           {"source": "plesk_ssh", "domains": "[1]"}, {"source": "other"}],
            "job": [{"id": scanned}],
            "start_import": [{"id": scanned, "selection": "{}"}],
            "install_exts": [{"id": scanned}],
            "delete_job": [{"id": "bad id"}],
            "check_target": [{"id": "bad id"}],
            "stop_job": [{"id": scanned}],
        }
        self.assertEqual(sorted(requests), host.methods())
        accepted = {}
        for method, asked_with in requests.items():
            asked = accepted.setdefault(method, set())
            for values in asked_with:
                answer = getattr(entry, method)(RecordingRequest(asked, **values))
                self.assertIn("status", answer)
        self.assertTrue(hc.get_status(scanned))
        self.assertEqual(gaps(self.reference, accepted), [])

    def test_examples_have_the_shape_of_the_answers(self):
        import accounts
        import road
        from fixtures.aapanel_host import Host

        answers = {}

        class RecordingHost(Host):
            def call(self, method, **args):
                answer = Host.call(self, method, **args)
                answers[method] = answer
                return answer

        # The road of the reference's examples: a cPanel account over SSH, moved whole.
        target = road.Target().start()
        self.addCleanup(target.stop)
        host = RecordingHost()
        host.call("get_info")
        migration = road.Migration(accounts.MAKERS["cpanel_ssh"](), host=host)
        migration.scan()
        migration.start_import()
        migration.wait()
        os.makedirs("/www/server/panel/install", exist_ok=True)
        host.call("install_exts", id=migration.jid, sites="[]")
        migration.wait_for(road.IMPORT_END, 60)
        host.call("check_target", id=migration.jid)
        host.call("delete_job", id=migration.jid)
        # A job whose worker runs: a process that holds its lock, as a worker does.
        import subprocess
        import hx_common as hc
        from fixtures.api_jobs import job
        running = job(state="running")
        worker = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys, time; fd = os.open(sys.argv[1], "
                                   "os.O_RDWR | os.O_CREAT); fcntl.flock(fd, fcntl.LOCK_EX); print(flush=True); "
                                   "time.sleep(600)", hc.job_dir(running) + "/worker.lock"], stdout=subprocess.PIPE)
        self.addCleanup(worker.wait)
        worker.stdout.readline()
        host.call("stop_job", id=running)
        self.assertEqual(sorted(answers), sorted(self.reference))
        for method, answer in sorted(answers.items()):
            with self.subTest(method=method):
                self.assertTrue(answer["status"], answer)
                self.assertEqual(shape_differences(self.reference[method]["answer"], answer), [])


if __name__ == "__main__":
    unittest.main()
