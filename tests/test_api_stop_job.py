"""stop_job: ends a running job's worker and every process of it (each command behind its own
session, and what that forked), sets the state "stopped" with the log line, leaves the job for a
resumed import or a deletion, and refuses a job that is not running."""
import os
import subprocess
import sys
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "import"))

import hx_api  # noqa: E402
import hx_common as hc  # noqa: E402
from fixtures.api_jobs import job  # noqa: E402
from fixtures.processes import locked, running  # noqa: E402

# A worker as far as the job sees one: it takes the job's lock, writes "running", and starts a
# command in a session of its own that holds the lock with it and forks a child that does not.
WORKER = textwrap.dedent("""
    import fcntl, os, subprocess, sys, time
    sys.path[:0] = sys.argv[3:]
    import hx_common as hc
    jid, pids = sys.argv[1], sys.argv[2]
    fd = os.open(hc.job_dir(jid) + "/worker.lock", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    hc.set_status(jid, state="running", action="import", pid=os.getpid())
    command = subprocess.Popen(["sh", "-c", "sleep 1000 & echo $!; exec sleep 1001"], pass_fds=(fd,),
                               start_new_session=True, stdout=subprocess.PIPE)
    child = int(command.stdout.readline())
    with open(pids + ".tmp", "w") as f:
        f.write("%d %d %d" % (os.getpid(), command.pid, child))
    os.rename(pids + ".tmp", pids)
    time.sleep(1000)
""")


class Request(object):
    def __init__(self, **args):
        self.__dict__.update(args)

    def get(self, key, default=None):
        return getattr(self, key, default)


def call(method, **args):
    return getattr(hx_api.Api(), method)(Request(**args))


class StopJobTest(unittest.TestCase):
    def start_worker(self, jid):
        pids = os.path.join(hc.job_dir(jid), "pids")
        worker = subprocess.Popen([sys.executable, "-c", WORKER, jid, pids] + sys.path, start_new_session=True)
        self.addCleanup(worker.wait)
        deadline = time.time() + 30
        while not os.path.exists(pids):
            self.assertLess(time.time(), deadline, "the stand-in worker did not start")
            time.sleep(0.05)
        with open(pids) as f:
            return [int(word) for word in f.read().split()]

    def test_stop_ends_every_process_and_leaves_the_job_resumable(self):
        jid = job(state="scanned", manifest={"source": "cpanel", "sites": []})
        processes = self.start_worker(jid)
        started = time.time()
        answer = call("stop_job", id=jid)
        self.assertEqual(answer, {"status": True, "msg": "Stopped", "data": None})
        self.assertLess(time.time() - started, 10)
        for pid in processes:
            with self.subTest(pid=pid):
                self.assertFalse(running(pid))
        self.assertFalse(locked(hc.job_dir(jid) + "/worker.lock"))
        status = hc.get_status(jid)
        self.assertEqual((status["state"], status["current"]), ("stopped", ""))
        self.assertTrue(hc.tail_log(jid).rstrip("\n").endswith("WARN  Stopped by the administrator"))
        # Stopped: not running any more, and open to the target check and a new start.
        self.assertEqual(call("stop_job", id=jid), {"status": False, "msg": "This job is not running"})
        self.assertTrue(call("check_target", id=jid)["status"])
        self.assertEqual(call("delete_job", id=jid)["msg"], "Deleted")

    def test_refusals(self):
        for state in ("scanned", "done", "failed", "running"):
            with self.subTest(state=state):
                self.assertEqual(call("stop_job", id=job(state=state)),
                                 {"status": False, "msg": "This job is not running"})
        self.assertEqual(call("stop_job", id="no-such-job"), {"status": False, "msg": "Job not found"})
        self.assertEqual(call("stop_job", id="bad/id"), {"status": False, "msg": "bad job id"})


if __name__ == "__main__":
    unittest.main()
