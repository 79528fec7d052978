"""Every built module loads on a server without our build dependencies: it needs only the C
library, the math library and the loader, no symbol of a C library newer than Debian 11's and
Ubuntu 20.04's (glibc 2.31), and exports only its PyInit_ function."""
import glob
import os
import re
import subprocess
import unittest

PLUGIN = "/www/server/panel/plugin/harbex"
ALLOWED = ("linux-vdso.so", "libc.so", "libm.so", "ld-linux-x86-64.so")
GLIBC_FLOOR = (2, 31)


def glibc_versions(path):
    """The glibc symbol versions that the dynamic symbols of `path` need, as (2, 31) tuples."""
    out = subprocess.check_output(["objdump", "-T", path], universal_newlines=True)
    return {tuple(int(part) for part in version.split("."))
            for version in re.findall(r"\bGLIBC_([0-9]+(?:\.[0-9]+)+)\b", out)}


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

    def test_glibc_floor(self):
        for module in self.modules():
            with self.subTest(module=os.path.basename(module)):
                versions = glibc_versions(module)
                self.assertTrue(versions)
                newer = [".".join(map(str, version))
                         for version in sorted(versions) if version > GLIBC_FLOOR]
                self.assertEqual(newer, [], "needs a newer glibc than %d.%d" % GLIBC_FLOOR)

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
