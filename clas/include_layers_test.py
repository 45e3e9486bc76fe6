"""The include-direction check on a small tree of three engine folders."""
import io
import os
import shutil
import tempfile
import unittest
from contextlib import redirect_stderr

import include_layers

FOLDERS = ["low", "mid", "high"]


class IncludeLayersTest(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return root

    def test_downward_and_sideways_includes_pass(self):
        root = self.tree({
            "clas/low/a.h": "#pragma once\n",
            "clas/low/a.cpp": '#include "clas/low/a.h"\n',
            "clas/mid/b.h": '#include "clas/low/a.h"\n',
            "clas/high/c.cpp": '#include "clas/mid/b.h"\n#include "clas/low/a.h"\n#include <vector>\n'
                               '#include "internal/base/error.h"\n',
            "clas/high/c_test.cpp": '#include "clas/high/c.h"\n',
        })
        self.assertEqual(include_layers.upward_includes(root, FOLDERS), [])

    def test_each_upward_include_is_named(self):
        root = self.tree({
            "clas/low/a.cpp": '#include "clas/low/a.h"\n#include "clas/high/c.h"\n',
            "clas/mid/b_test.cpp": '#  include "clas/high/c.h"\n',
            "clas/mid/b.h": '#include "clas/gone/old.h"\n',
            "clas/high/c.h": "#pragma once\n",
            # Not a source: never read.
            "clas/low/notes.md": '#include "clas/high/c.h"\n',
        })
        self.assertEqual(include_layers.upward_includes(root, FOLDERS), [
            "clas/low/a.cpp includes clas/high/c.h",
            "clas/mid/b.h includes clas/gone/old.h, which is in no engine folder",
            "clas/mid/b_test.cpp includes clas/high/c.h",
        ])

    def test_exit_status(self):
        good = self.tree({"clas/high/c.cpp": '#include "clas/low/a.h"\n'})
        bad = self.tree({"clas/low/a.cpp": '#include "clas/mid/b.h"\n'})
        err = io.StringIO()
        with redirect_stderr(err):
            self.assertEqual(include_layers.main(["x", good, *FOLDERS]), 0)
            self.assertEqual(include_layers.main(["x", bad, *FOLDERS]), 1)
        self.assertIn("clas/low/a.cpp includes clas/mid/b.h\n", err.getvalue())


if __name__ == "__main__":
    unittest.main()
