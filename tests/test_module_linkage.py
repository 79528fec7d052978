"""Every built module loads on a server without our build dependencies: it needs only the C
library, the math library and the loader, and exports only its PyInit_ function."""
import glob
import os
import subprocess
import unittest

PLUGIN = "/www/server/panel/plugin/harbex"
ALLOWED = ("linux-vdso.so", "libc.so", "libm.so", "ld-linux-x86-64.so")


class LinkageTest(unittest.TestCase):
    def modules(self):
        found = sorted(glob.glob(os.path.join(PLUGIN, "hx_*.so")))
        self.assertTrue(found, "no modules in " + PLUGIN)
        return found

    def test_shared_libraries(self):
        for module in self.modules():
            with self.subTest(module=os.path.basename(module)):
                out = subprocess.check_output(["ldd", module], universal_newlines=True)
                names = [line.split()[0] for line in out.splitlines() if line.strip()]
                self.assertTrue(names)
                for name in names:
                    self.assertTrue(os.path.basename(name).startswith(ALLOWED), name)

    def test_exports(self):
        for module in self.modules():
            with self.subTest(module=os.path.basename(module)):
                out = subprocess.check_output(["nm", "-D", "--defined-only", module],
                                              universal_newlines=True)
                symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
                name = os.path.basename(module).split(".")[0]
                self.assertEqual(symbols, ["PyInit_" + name])

    def test_both_interpreters_built(self):
        names = {os.path.basename(m).split(".")[0] for m in self.modules()}
        for name in names:
            with self.subTest(module=name):
                self.assertTrue(os.path.exists(os.path.join(PLUGIN, name + ".cpython-37m-x86_64-linux-gnu.so")))
                self.assertTrue(os.path.exists(os.path.join(PLUGIN, name + ".cpython-312-x86_64-linux-gnu.so")))


if __name__ == "__main__":
    unittest.main()
